#!/usr/bin/env bash
# Includes point down the layers only. Inside src/core the concerns stand in
# this order (a folder may include its own and any earlier one):
#   base < store < net < link < relay, lan, term, tunnel, print, clip, transfer
# and nothing in src/core includes the engines, host effects, media, toolkit
# or windows; the toolkit (src/ui) stands on src/core alone.
# Prints each offending line and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

declare -A rank=([base]=0 [store]=1 [net]=2 [link]=3 [relay]=4 [lan]=4 [term]=4 [tunnel]=4 [print]=4 [clip]=4 [transfer]=4)
bad=0
report() { echo "layers: $1"; bad=1; }

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}; line=${rest%%:*}
  target=$(sed -nE 's/.*#include "([^"]+)".*/\1/p' <<<"$rest")
  case "$file" in
    src/core/*)
      case "$target" in
        engine/*|host/*|media/*|ui/*|app/*|main/*) report "$file:$line includes $target (above core)"; continue ;;
      esac
      from=$(cut -d/ -f3 <<<"$file")
      if [[ $target == core/* ]]; then
        to=$(cut -d/ -f2 <<<"$target")
        if [[ -z ${rank[$from]+x} ]]; then report "$file: core/$from has no place in the layer order of scripts/check-layers.sh"; continue; fi
        if [[ -z ${rank[$to]+x} ]]; then report "$file:$line includes $target, whose folder has no place in the layer order"; continue; fi
        if ((rank[$to] > rank[$from])) || { ((rank[$to] == rank[$from])) && [[ $to != "$from" ]]; }; then
          report "$file:$line includes $target (core/$to stands above or beside core/$from)"
        fi
      fi
      ;;
    src/ui/*)
      case "$target" in
        engine/*|host/*|media/*|app/*|main/*) report "$file:$line includes $target (the toolkit stands on core alone)" ;;
      esac
      ;;
  esac
done < <(grep -rnE '^[[:space:]]*#include "' src/core src/ui 2>/dev/null || true)

# src/core holds folders only, apart from headers every concern shares.
for f in src/core/*; do
  [[ -d $f ]] || report "$f lies directly in src/core; put it in the folder of its concern"
done
exit $bad
