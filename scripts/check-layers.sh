#!/usr/bin/env bash
# Checks the include directions of the layers of client/desktop/src, lowest
# first: platform, then voice and bridge side by side (neither includes the
# other), then lib, the one layer that joins them, and last features, the
# suites of whole roads through all of them. A file, test or rig may
# include its own layer and lower ones only. Prints every edge that points
# elsewhere and exits non-zero on one.
set -euo pipefail
cd "$(dirname "$0")/.."

src=client/desktop/src

rank() {  # rank LAYER: its height, or nothing for a folder that is no layer
  case $1 in
    platform) echo 0 ;;
    voice | bridge) echo 1 ;;
    lib) echo 2 ;;
    features) echo 3 ;;
  esac
}

status=0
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
  echo "$file -> $included: $from may not include $to"
  status=1
done < <(grep -rH --include='*.h' --include='*.cc' "^#include \"$src/" "$src" | sort)

[[ $status -eq 0 ]] && echo "layers: no include of $src points up or sideways"
exit $status
