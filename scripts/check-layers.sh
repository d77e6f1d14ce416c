#!/usr/bin/env bash
# Includes point down the layers only. Inside src/core the concerns stand in
# this order (a folder may include its own and any earlier one):
#   base < signal, store < net < link, shell < relay, lan, term, tunnel, print, api, clip, transfer
# and nothing in src/core includes the engines, host effects, media, toolkit
# or windows; host effects and media stand below the engines, the toolkit
# (src/ui) on src/core alone, and the application (src/app) on everything but
# the process entry.
# Prints each offending line and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# One line per folder, so that folders added side by side never touch the same line.
declare -A rank
rank[base]=0
rank[store]=1
rank[signal]=1
rank[net]=2
rank[link]=3
rank[shell]=3
rank[relay]=4
rank[lan]=4
rank[term]=4
rank[tunnel]=4
rank[print]=4
rank[api]=4
rank[clip]=4
rank[transfer]=4
bad=0
report() { echo "layers: $1"; bad=1; }

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}; line=${rest%%:*}
  # Parameter expansion only: a fork per include line costs minutes on a loaded machine.
  target=${rest#*#include \"}; target=${target%%\"*}
  case "$file" in
    src/core/*)
      case "$target" in
        engine/*|host/*|media/*|ui/*|app/*|main/*) report "$file:$line includes $target (above core)"; continue ;;
      esac
      from=${file#src/core/}; from=${from%%/*}
      if [[ $target == core/* ]]; then
        to=${target#core/}; to=${to%%/*}
        if [[ -z ${rank[$from]+x} ]]; then report "$file: core/$from has no place in the layer order of scripts/check-layers.sh"; continue; fi
        if [[ -z ${rank[$to]+x} ]]; then report "$file:$line includes $target, whose folder has no place in the layer order"; continue; fi
        if ((rank[$to] > rank[$from])) || { ((rank[$to] == rank[$from])) && [[ $to != "$from" ]]; }; then
          report "$file:$line includes $target (core/$to stands above or beside core/$from)"
        fi
      fi
      ;;
    src/host/*|src/media/*)
      case "$target" in
        engine/*|ui/*|app/*|main/*) report "$file:$line includes $target (above the host and media layers)" ;;
      esac
      ;;
    src/ui/*)
      case "$target" in
        engine/*|host/*|media/*|app/*|main/*) report "$file:$line includes $target (the toolkit stands on core alone)" ;;
      esac
      ;;
    src/app/*)
      case "$target" in
        main/*) report "$file:$line includes $target (the process entry stands above the application)" ;;
      esac
      ;;
  esac
done < <(grep -rnE '^[[:space:]]*#include "' src/core src/host src/media src/ui src/app 2>/dev/null || true)

# src/core holds folders only, apart from headers every concern shares.
for f in src/core/*; do
  [[ -d $f ]] || report "$f lies directly in src/core; put it in the folder of its concern"
done
exit $bad
