#!/usr/bin/env bash
# Checks the include directions of the layers of client/desktop/src, lowest
# first: platform, then voice and bridge side by side (neither includes the
# other), then lib, the one layer that joins them. A file, test or rig may
# include its own layer and lower ones only. Prints every edge that points
# elsewhere and exits non-zero on one.
#
# scripts/layer-allowlist.txt lists known edges that are still to go, one
# "FILE -> INCLUDED" a line; an allowed edge that no longer exists is an
# error too, so the list cannot outlive its edges.
set -euo pipefail
cd "$(dirname "$0")/.."

src=client/desktop/src
allowlist=scripts/layer-allowlist.txt

rank() {  # rank LAYER: its height, or nothing for a folder that is no layer
  case $1 in
    platform) echo 0 ;;
    voice | bridge) echo 1 ;;
    lib) echo 2 ;;
  esac
}

allowed=()
if [[ -f $allowlist ]]; then
  mapfile -t allowed < <(grep -v -e '^#' -e '^[[:space:]]*$' "$allowlist")
fi
is_allowed() {
  local edge
  for edge in "${allowed[@]}"; do
    [[ $edge == "$1" ]] && return 0
  done
  return 1
}

status=0
seen=()
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [[ -z $(rank "$layer") ]]; then
    echo "$src/$layer: a folder that is no layer (add it to scripts/check-layers.sh)"
    status=1
  fi
done

while IFS=: read -r file line; do
  included=${line#*\"}
  included=${included%\"*}
  from=${file#"$src"/}
  from=${from%%/*}
  to=${included#"$src"/}
  to=${to%%/*}
  [[ $from == "$to" ]] && continue
  from_rank=$(rank "$from")
  to_rank=$(rank "$to")
  [[ -n $from_rank && -n $to_rank && $to_rank -lt $from_rank ]] && continue
  edge="$file -> $included"
  if is_allowed "$edge"; then
    seen+=("$edge")
    continue
  fi
  echo "$edge: $from may not include $to"
  status=1
done < <(grep -rH --include='*.h' --include='*.cc' "^#include \"$src/" "$src" | sort)

for edge in "${allowed[@]}"; do
  found=0
  for s in "${seen[@]}"; do
    [[ $s == "$edge" ]] && found=1 && break
  done
  if [[ $found -eq 0 ]]; then
    echo "$edge: allowed in $allowlist but no longer there; remove the line"
    status=1
  fi
done

[[ $status -eq 0 ]] && echo "layers: no include of $src points up or sideways (${#seen[@]} still allowed)"
exit $status
