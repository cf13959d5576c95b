#!/usr/bin/env bash
# The end-to-end demonstration. Until the crash handler exists, the best one
# there is: the task kernel running thousands of kernel threads.
set -euo pipefail
build=${1:-build/release}
echo "The crash handler is not built yet; this demo runs the task kernel."
"$build"/tools/taskdemo/taskdemo
