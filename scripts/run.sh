#!/usr/bin/env bash
# Sets up everything this machine needs, builds the program, starts the
# project's server (server/) on this machine's loopback and starts the program
# under Wine, pointed at that server. Without a display, Xvfb provides one.
#
#   scripts/run.sh [program arguments...]
#       the first instance: starts the server, which stops again when this
#       instance ends
#   scripts/run.sh --second [program arguments...]
#       a second instance, as a second computer would be: a Wine prefix of its
#       own, on the first instance's display, with the first instance's server
#       (start the first one before it)
#   scripts/run.sh --server NAME [program arguments...]
#       no server of its own: the program uses the server that another machine
#       runs under the host name NAME (server/README.md: its HTTPS API on port
#       443, its relay on 7443, its certificate trusted here); the server's
#       relay attestation key must be in KELVARON_RELAY_KEY (the server prints
#       it and keeps it in relay-attest.txt in its data folder)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

instance=first
server_address=
while (($#)); do
  case "$1" in
    --second) instance=second; shift ;;
    --server) server_address=${2:?--server needs an address}; shift 2 ;;
    *) break ;;
  esac
done

run_root=${KELVARON_RUN_ROOT:-$KELVARON_CACHE/run}
server_dir=$run_root/server
# What the first instance tells the second: the server's ports and the display.
shared=$run_root/first.env

if [[ $instance == first ]]; then
  bash "$root/scripts/setup.sh"
  export KELVARON_RUN_DIR=$run_root/first
else
  [[ -f $shared ]] || { log "no first instance is running: start scripts/run.sh first"; exit 1; }
  # shellcheck disable=SC1090
  . "$shared"
  [[ -n ${first_pid:-} ]] && kill -0 "$first_pid" 2>/dev/null ||
    { log "the first instance has ended: start scripts/run.sh first"; exit 1; }
  export KELVARON_RUN_DIR=$run_root/second
  export DISPLAY=$first_display KELVARON_OWN_XVFB=0
fi
mkdir -p "$KELVARON_RUN_DIR"
[[ -n "${DISPLAY:-}" ]] && export KELVARON_OWN_XVFB=${KELVARON_OWN_XVFB:-0}

server_pid=
cleanup() {
  [[ $instance == first ]] && rm -f "$shared"
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  wine_env_stop
}
trap cleanup EXIT

# The server: ours on loopback, or the one named.
if [[ $instance == first && -z $server_address ]]; then
  mkdir -p "$server_dir"
  rm -f "$server_dir/ports.txt"
  /usr/bin/python3 "$root/server/kelvaron-server.py" --data "$server_dir" --bind 127.0.0.1 \
    --http-port 0 --https-port 0 --relay-port 0 --udp-port 0 --ports-file "$server_dir/ports.txt" \
    </dev/null >>"$server_dir/console.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    [[ -s $server_dir/ports.txt ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s $server_dir/ports.txt ]] || { log "the server did not start:"; tail -n 20 "$server_dir/console.log" >&2; exit 1; }
  port_of() { sed -n "s/^$1=//p" "$server_dir/ports.txt"; }
  api="http://127.0.0.1:$(port_of http)"
  relay="127.0.0.1:$(port_of relay)"
  relay_key=$(tr -d '[:space:]' <"$server_dir/relay-attest.txt")
  log "server: API $api, relay $relay, log $server_dir/server.log"
  # The server has no mail: the codes it would mail are in its log. Show them here.
  # (tail ends with this script.)
  tail --pid=$$ -n 0 -F "$server_dir/server.log" 2>/dev/null | grep --line-buffered ' mail to ' |
    sed -u 's/^/[server] /' >&2 &
elif [[ -n $server_address ]]; then
  # The program finds the API at https://NAME itself.
  api=
  relay=$server_address
  relay_key=${KELVARON_RELAY_KEY:-}
  [[ -n $relay_key ]] || { log "KELVARON_RELAY_KEY must hold the server's relay attestation key"; exit 1; }
fi

wine_env_start

# The program's settings point at the server; everything else in them stays
# the user's.
user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/ 2>/dev/null | grep -v '/Public/$' | head -n 1)
data_dir=${user_dir%/}/AppData/Local/Kelvaron
mkdir -p "$data_dir"
/usr/bin/python3 - "$data_dir/settings.json" "$relay" "$relay_key" <<'PY'
import json, os, sys
path, relay, key = sys.argv[1:4]
try:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict):
        raise ValueError("not an object")
except FileNotFoundError:
    doc = {}
except ValueError:
    sys.exit("kelvaron: %s cannot be read; fix or remove it" % path)
doc.update({"relay_server": relay, "relay_attest_key": key})
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2, sort_keys=True)
os.replace(path + ".tmp", path)
PY
if [[ -n $api ]]; then export KELVARON_API=$api; else unset KELVARON_API; fi

args=("$@")
if [[ $instance == first ]]; then
  {
    echo "first_pid=$$"
    echo "first_display=$DISPLAY"
    printf 'api=%q\nrelay=%q\nrelay_key=%q\n' "$api" "$relay" "$relay_key"
  } >"$shared"
else
  # Both instances listen on this machine: the second takes another port.
  args=(--port 19010 "${args[@]}")
fi

# The program's log lines (and Wine's) go to a file, so that this terminal
# shows the server's mailed codes.
log "starting kelvaron.exe ($instance instance); its output goes to $KELVARON_RUN_DIR/program.log"
status=0
wine "$KELVARON_BUILD/bin/kelvaron.exe" "${args[@]}" >"$KELVARON_RUN_DIR/program.log" 2>&1 || status=$?
log "kelvaron.exe exited with $status"
exit "$status"
