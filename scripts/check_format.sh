#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not formatted as .clang-format
# says. With --changed, only the files changed against the given commit
# (default: the upstream branch, else HEAD) and those not yet committed.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

pattern='\.(cc|h|c)$'
if [ "${1:-}" = "--changed" ]; then
  base=${2:-$(git rev-parse --verify -q '@{upstream}' 2>/dev/null || echo HEAD)}
  files=$( { git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
           grep -E "$pattern" | sort -u || true)
else
  files=$(git ls-files | grep -E "$pattern" || true)
fi
[ -n "$files" ] || exit 0
mkdir -p build
log=build/check-format.log

# clang-format's own exit code says which files are off; -Werror makes a
# difference an error.
if ! echo "$files" | xargs -r -n 40 -P "$(nproc)" clang-format --dry-run -Werror 2> "$log"; then
  grep -oE '^[^:]+:[0-9]+' "$log" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2 || true
  echo "check-format: the files above are not formatted; run: clang-format -i FILE (details in $log)" >&2
  exit 1
fi
rm -f "$log"
