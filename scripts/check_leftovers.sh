#!/usr/bin/env bash
# Whether a run left the machine as it found it: what is in $HOME, /tmp and
# /dev/shm (every file and folder, at any depth) and the mount table, taken
# before the run and compared after it. Anything there after that was not
# there before fails the check, named, so that a test or benchmark that
# writes outside its own temporary folder, or leaves a mount, is found.
#
#   check_leftovers.sh snapshot FILE   record the state in FILE
#   check_leftovers.sh check FILE      fail on what is new since FILE
#
# The source tree (its build folders), FILE's folder and ccache's store are
# left out: the build writes there on purpose. What others running on the
# same machine at the time make is counted too: run it where the suite has
# the machine (or its /tmp and home) to itself.
set -euo pipefail

if [ $# -ne 2 ] || { [ "$1" != snapshot ] && [ "$1" != check ]; }; then
  echo "usage: $0 snapshot|check FILE" >&2
  exit 2
fi
mode=$1
file=$2
root=$(cd "$(dirname "$0")/.." && pwd -P)
mkdir -p "$(dirname "$file")"
keep=$(cd "$(dirname "$file")" && pwd -P)

state() {
  local places=(/tmp /dev/shm)
  if [ -n "${HOME:-}" ] && [ "$HOME" != / ] && [ -d "$HOME" ]; then places+=("$HOME"); fi
  local prune=(-path "$root" -o -path "$keep")
  if [ -n "${CCACHE_DIR:-}" ]; then prune+=(-o -path "$CCACHE_DIR"); fi
  if [ -n "${HOME:-}" ]; then prune+=(-o -path "$HOME/.ccache" -o -path "$HOME/.cache/ccache"); fi
  for place in "${places[@]}"; do
    [ -d "$place" ] || continue
    find "$(cd "$place" && pwd -P)" -xdev \( "${prune[@]}" \) -prune -o -print 2>/dev/null |
      sed 's/^/file /' || true
  done
  awk '{ print "mount " $2 " (" $3 ")" }' /proc/self/mounts
}

if [ "$mode" = snapshot ]; then
  state | LC_ALL=C sort -u >"$file"
  exit 0
fi

# Beside the snapshot, which the listing leaves out.
now=$file.now
trap 'rm -f "$now"' EXIT
state | LC_ALL=C sort -u >"$now"
new=$(LC_ALL=C comm -13 "$file" "$now")
if [ -n "$new" ]; then
  echo "left behind since the snapshot ($file):"
  # A new folder is named once, not each file in it.
  echo "$new" | awk '
    $1 == "mount" { print "  " $0; next }
    { path = substr($0, 6)
      if (top != "" && index(path, top "/") == 1) { count[top]++; next }
      top = path; order[++n] = path; count[path] = 0 }
    END { for (i = 1; i <= n; i++) {
            p = order[i]
            if (count[p] > 0) print "  " p " (and " count[p] " inside)"; else print "  " p } }'
  exit 1
fi
echo "leftovers: none"
