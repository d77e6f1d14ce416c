#!/usr/bin/env bash
# Includes point down the layers only. The layers of src, from the bottom:
#   core < media < host < engine < app < main, and ui on core alone, below app.
# - core includes only core; media and host include neither the engines nor
#   the toolkit, the application or the entry, and media never host effects;
#   the toolkit (ui) includes only core and itself.
# - engine includes neither ui, app nor main, and the host engine
#   (engine/host) and the controller's session engine (engine/session) never
#   include each other.
# - app includes everything but the entry and the session link (core/link):
#   the windows ask the engines, and no app file names a control kind; main
#   (the process entry) includes anything.
# Inside core, media, ui and app the folders stand in the order of the rank
# tables below: a folder includes its own and those of a lower rank, never one
# of its own rank or higher. A folder missing from its table is refused.
# Prints each offending line and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# One line per folder, so that folders added side by side never touch the same line.
declare -A rank
# core: base < signal, store < net < link, shell < the rest
rank[core/base]=0
rank[core/store]=1
rank[core/signal]=1
rank[core/net]=2
rank[core/link]=3
rank[core/shell]=3
rank[core/relay]=4
rank[core/lan]=4
rank[core/term]=4
rank[core/tunnel]=4
rank[core/print]=4
rank[core/api]=4
rank[core/clip]=4
rank[core/transfer]=4
rank[core/device]=4
# media: gpu, convert, audio < capture, caps, jpeg, present < encode
#        < mf, nvenc < decode < record, select
rank[media/gpu]=0
rank[media/convert]=0
rank[media/audio]=0
rank[media/capture]=1
rank[media/caps]=1
rank[media/jpeg]=1
rank[media/present]=1
rank[media/encode]=2
rank[media/mf]=3
rank[media/nvenc]=3
rank[media/decode]=4
rank[media/record]=5
rank[media/select]=5
# ui: draw < widget < scroll < controls, edit < layers < window
rank[ui/draw]=0
rank[ui/widget]=1
rank[ui/scroll]=2
rank[ui/controls]=3
rank[ui/edit]=3
rank[ui/layers]=4
rank[ui/window]=5
# app: shell < kit < pages, transfer, host < session < main/frame < main/host
#      < main/sessions < main/lock, main/account, main/updates < main/link
#      < main < run (the main window's parts stand below the window itself;
#      the controller sessions bind the host side's transfers, the app lock
#      holds their connects, link requests wait for the unlock)
rank[app/shell]=0
rank[app/kit]=1
rank[app/pages]=2
rank[app/transfer]=2
rank[app/host]=2
rank[app/session]=3
rank[app/main/frame]=4
rank[app/main/host]=5
rank[app/main/sessions]=6
rank[app/main/lock]=7
rank[app/main/account]=7
rank[app/main/updates]=7
rank[app/main/link]=8
rank[app/main]=9
rank[app/run]=10

bad=0
report() { echo "layers: $1"; bad=1; }

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}; line=${rest%%:*}
  # Parameter expansion only: a fork per include line costs minutes on a loaded machine.
  target=${rest#*#include \"}; target=${target%%\"*}
  where=$file:$line
  area=${file#src/}; area=${area%%/*}
  to_area=${target%%/*}
  case "$area:$to_area" in
    *:main) [[ $area == main ]] || report "$where includes $target (the process entry stands above everything)"; continue ;;
    core:engine|core:host|core:media|core:ui|core:app) report "$where includes $target (above core)"; continue ;;
    media:engine|media:ui|media:app|host:engine|host:ui|host:app)
      report "$where includes $target (above the host and media layers)"; continue ;;
    media:host) report "$where includes $target (host effects stand above media)"; continue ;;
    ui:engine|ui:host|ui:media|ui:app) report "$where includes $target (the toolkit stands on core alone)"; continue ;;
    engine:ui|engine:app) report "$where includes $target (above the engines)"; continue ;;
    app:core) [[ $target == core/link/* ]] &&
      { report "$where includes $target (the interface asks the engines, never the link)"; continue; } ;;
  esac
  case "$area" in
    core|media|ui|app)
      [[ $to_area == "$area" ]] || continue
      rest=${file#src/"$area"/}
      from=$area/${rest%%/*}
      [[ $rest == */* ]] || continue  # reported below
      # A subfolder with a rank of its own (app/main/host) stands apart from its folder.
      sub=${rest#*/}
      [[ $sub == */* && -n ${rank[$from/${sub%%/*}]+x} ]] && from=$from/${sub%%/*}
      rest=${target#"$area"/}
      to=$area/${rest%%/*}
      sub=${rest#*/}
      [[ $sub == */* && -n ${rank[$to/${sub%%/*}]+x} ]] && to=$to/${sub%%/*}
      if [[ -z ${rank[$from]+x} ]]; then report "$file: $from has no place in the layer order of scripts/check-layers.sh"; continue; fi
      if [[ -z ${rank[$to]+x} ]]; then report "$where includes $target, whose folder has no place in the layer order"; continue; fi
      if ((rank[$to] > rank[$from])) || { ((rank[$to] == rank[$from])) && [[ $to != "$from" ]]; }; then
        report "$where includes $target ($to stands above or beside $from)"
      fi
      ;;
    engine)
      case "$file:$target" in
        src/engine/host/*:engine/session/*|src/engine/session/*:engine/host/*)
          report "$where includes $target (the host and controller engines never include each other)" ;;
      esac
      ;;
    host|main) ;;
    *) report "$file lies in src/$area, which has no place in the layers of scripts/check-layers.sh" ;;
  esac
done < <(grep -rnE '^[[:space:]]*#include "' src 2>/dev/null || true)

# The interface speaks to the engines through their methods, not in the wire's control kinds.
while IFS= read -r hit; do
  rest=${hit#*:}
  report "${hit%%:*}:${rest%%:*} names ControlKind (ask the engine for what is wanted)"
done < <(grep -rnw ControlKind src/app 2>/dev/null || true)

# The ordered layers hold folders only.
for f in src/core/* src/media/* src/ui/* src/app/*; do
  [[ -d $f ]] || report "$f lies directly in ${f%/*}; put it in the folder of its concern"
done
exit $bad
