#!/usr/bin/env bash
# Sets up everything this machine needs, builds the program, starts the
# project's server (server/) on this machine's loopback and starts the program
# under Wine, pointed at that server. Without a display, Xvfb provides one.
# `scripts/run.sh --help` prints what it takes.
#
# An instance that already runs is never started twice: its run.sh holds
# <run root>/<instance>.pid, and a later start of the same instance hands its
# arguments to the running program (as a second launch on Windows does) and
# ends. Each run.sh stops, when it ends, only what it started itself.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"
# Every Wine call here names a prefix and run folder of this run: the user's
# own prefix, or a test run's folder whose Xvfb and servers stop with it, is
# never touched, nor stopped.
unset WINEPREFIX KELVARON_RUN_DIR

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--second | --server NAME] [program options]
       scripts/run.sh --stop-server | --start-server

  (nothing)       the first instance: builds, starts the server on loopback
                  (its data in /var/cache/kelvaron/run/server) and the program;
                  quitting the program stops the server again
  --second        a second instance, as a second computer would be: a Wine
                  prefix and a screen of its own (in a window of the display
                  when there is one), using the first instance's server
                  (start the first one before it)
  --server NAME   no server of its own: the program uses the server another
                  machine runs under the host name NAME (server/README.md);
                  its relay attestation key must be in KELVARON_RELAY_KEY
  --stop-server   stops the first instance's server alone (an outage)
  --start-server  starts it again, on the same ports, while the first runs
  -h, --help      prints this and starts nothing

When the instance already runs, scripts/run.sh [--second] [program options]
hands the options to it (or brings its window forward) and ends.

Program options: --connect CODE [--code PASSWORD] [--view-only | --files],
  --send PATH [--dest PATH], --pull PATH [--dest PATH], --transfer,
  --xfer ID, --session ID, --devices CODE, --app NAME, --page N, --tray,
  --profile NAME, --port N, --wake MAC, --no-elevate, --from-link,
  or a kelvaron: link.
EOF
}

instance=first
server_address=
server_action=
args=()
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --second) instance=second; shift ;;
    --server)
      (($# >= 2)) || { log "--server needs a host name"; usage >&2; exit 2; }
      server_address=$2; shift 2 ;;
    --stop-server|--start-server) server_action=${1#--}; shift ;;
    --profile|--port|--connect|--code|--wake|--devices|--app|--page|--send|--dest|--pull|--xfer|--session)
      (($# >= 2)) || { log "$1 needs a value"; usage >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    --from-link|--view-only|--files|--tray|--no-elevate|--transfer) args+=("$1"); shift ;;
    kelvaron:*) args+=("$1"); shift ;;
    *) log "unknown option: $1"; usage >&2; exit 2 ;;
  esac
done
if [[ -n $server_action ]] && { [[ $instance != first || -n $server_address ]] || ((${#args[@]})); }; then
  log "--$server_action takes no other options"; usage >&2; exit 2
fi
if [[ $instance == second && -n $server_address ]]; then
  log "--second uses the first instance's server: --server is for the first"; usage >&2; exit 2
fi

# The second computer has a name of its own: Wine takes the computer name from
# the host name its prefix boots under, so the second instance runs in a UTS
# namespace of its own, under that name.
second_computer_name() { printf '%s-2' "$(hostname -s 2>/dev/null | cut -c1-13 || echo PC)"; }
if [[ $instance == second && -z ${KELVARON_SECOND_NAME:-} ]]; then
  name=$(second_computer_name)
  if unshare --uts true 2>/dev/null; then
    KELVARON_SECOND_NAME=$name KELVARON_SECOND_UTS=1 exec unshare --uts "$BASH" "${BASH_SOURCE[0]}" --second "${args[@]}"
  fi
  log "no namespace of its own (unshare --uts failed): the second computer keeps this machine's name"
  KELVARON_SECOND_NAME=$(hostname -s)
elif [[ $instance == second && ${KELVARON_SECOND_UTS:-} == 1 ]]; then
  # In the namespace unshare made above: the name is this process's alone.
  hostname "$KELVARON_SECOND_NAME"
fi

run_root=${KELVARON_RUN_ROOT:-$KELVARON_CACHE/run}
server_dir=$run_root/server
mkdir -p "$run_root"

# --- who runs ---------------------------------------------------------------
# A record holds "pid start-time" of the run.sh that owns it; the start time
# tells a live owner from a reused pid.
proc_start() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $20 }'; }
# Prints the owner's pid while the process that wrote the record still runs.
record_owner() {
  local pid start
  read -r pid start 2>/dev/null <"$1" || return 1
  [[ -n $pid && -n $start && $(proc_start "$pid") == "$start" ]] || return 1
  echo "$pid"
}
write_record() { (set -o noclobber; echo "$1 $(proc_start "$1")" >"$2") 2>/dev/null; }
# Takes RECORD for this script; false while another live process holds it.
take_record() {
  write_record $$ "$1" && return 0
  record_owner "$1" >/dev/null && return 1
  # Left behind by a run.sh that was killed.
  rm -f "$1"
  write_record $$ "$1"
}

# The pid of the server that runs on our data folder, if one does.
server_owner() {
  local pid
  pid=$(record_owner "$server_dir/server.pid") || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "kelvaron-server.py --data $server_dir " || return 1
  echo "$pid"
}

# --- the server ---------------------------------------------------------------
# Its ports are kept in run-ports.txt in its data folder and asked for again at
# every start; a port another program took meanwhile is replaced by a free one.
port_names=(http https relay udp)
ports_wanted() {
  local kept=$server_dir/run-ports.txt
  /usr/bin/python3 - "$kept" "${port_names[@]}" <<'PY'
import socket, sys
path, names = sys.argv[1], sys.argv[2:]
kept = {}
try:
    with open(path, encoding="ascii") as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if value.isdigit() and 0 < int(value) < 65536:
                kept[name] = int(value)
except FileNotFoundError:
    pass
for name in names:
    port = kept.get(name, 0)
    if port:
        # Bound as the server binds it: TCP with address reuse, so a port
        # a stopped server left in TIME_WAIT counts as free.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if name == "udp" else socket.SOCK_STREAM)
        if name != "udp":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            print("kelvaron: port %d (%s) is taken: the server takes another" % (port, name), file=sys.stderr)
            port = 0
        finally:
            s.close()
    print("%s=%d" % (name, port))
PY
}
port_of() { sed -n "s/^$1=//p" "$server_dir/ports.txt"; }

# Starts the server in a session of its own (Ctrl+C in this terminal reaches
# the program, not it) and waits for its ports.
server_start() {
  local wanted try pid
  mkdir -p "$server_dir"
  for try in kept fresh; do
    if [[ $try == kept ]]; then
      wanted=$(ports_wanted)
    else
      # Taken between the look and the server's bind: free ones, once.
      log "the server could not take its ports; it takes free ones"
      wanted=$(printf '%s=0\n' "${port_names[@]}")
    fi
    rm -f "$server_dir/ports.txt" "$server_dir/server.pid"
    # What this start adds to the console log is what tells why it failed.
    local logged=0
    [[ -f $server_dir/console.log ]] && logged=$(stat -c %s "$server_dir/console.log")
    setsid /usr/bin/python3 "$root/server/kelvaron-server.py" --data "$server_dir" --bind 127.0.0.1 \
      --http-port "$(sed -n 's/^http=//p' <<<"$wanted")" --https-port "$(sed -n 's/^https=//p' <<<"$wanted")" \
      --relay-port "$(sed -n 's/^relay=//p' <<<"$wanted")" --udp-port "$(sed -n 's/^udp=//p' <<<"$wanted")" \
      --ports-file "$server_dir/ports.txt" </dev/null >>"$server_dir/console.log" 2>&1 &
    pid=$!
    write_record "$pid" "$server_dir/server.pid" || true
    local _
    # A first start makes the server's certificates, and a loaded machine
    # is slow: it has a minute, and a server that ended is not waited for.
    for _ in $(seq 1 1200); do
      [[ -s $server_dir/ports.txt ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -s $server_dir/ports.txt ]]; then
      grep -E "^($(IFS='|'; echo "${port_names[*]}"))=" "$server_dir/ports.txt" >"$server_dir/run-ports.txt.tmp"
      mv "$server_dir/run-ports.txt.tmp" "$server_dir/run-ports.txt"
      log "server (pid $pid): API http://127.0.0.1:$(port_of http) (HTTPS $(port_of https)), relay" \
        "127.0.0.1:$(port_of relay) (TCP, UDP $(port_of udp)); data and log in $server_dir"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Only a port taken meanwhile is worth a second try.
    tail -c +"$((logged + 1))" "$server_dir/console.log" 2>/dev/null | grep -q 'Address already in use' &&
      [[ $try == kept ]] || break
  done
  log "the server did not start:"
  tail -n 20 "$server_dir/console.log" >&2
  return 1
}

server_stop() {
  local pid
  pid=$(server_owner) || return 0
  kill "$pid" 2>/dev/null || true
  # It holds its ports until it has ended: a start right after must find
  # them free. A loaded machine gets 20 s, then the server is killed.
  local _
  for _ in $(seq 1 400); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "server (pid $pid) did not end within 20 s, killed"
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -f "$server_dir/server.pid"
  log "server (pid $pid) stopped"
}

if [[ -n $server_action ]]; then
  first_owner=$(record_owner "$run_root/first.pid") || first_owner=
  if [[ $server_action == stop-server ]]; then
    server_owner >/dev/null || { log "no server runs on $server_dir"; exit 1; }
    server_stop
    [[ -n $first_owner ]] && log "start it again with scripts/run.sh --start-server"
    exit 0
  fi
  [[ -n $first_owner && -f $run_root/first.env ]] ||
    { log "no first instance runs: scripts/run.sh starts it with its server"; exit 1; }
  # shellcheck disable=SC1090
  . "$run_root/first.env"
  [[ -z $server_address ]] || { log "the first instance uses the server $server_address, not one of its own"; exit 1; }
  pid=$(server_owner) && { log "the server already runs (pid $pid)"; exit 1; }
  # It ends with the first instance, which stops the server it finds running.
  server_start
  exit 0
fi

# --- an instance that runs already -------------------------------------------
record=$run_root/$instance.pid
program_env() {
  wine_env_export
  # The program leaves the clipboard alone in a session with a process of
  # its own computer, as such a pair would share one clipboard and hand each
  # change back and forth. The instances here each have a screen and a Wine
  # server of their own, hence a clipboard of their own, as two computers do.
  export KELVARON_CLIP_LOOPBACK=1
  if [[ -n $api ]]; then export KELVARON_API=$api; else unset KELVARON_API; fi
}
if ! take_record "$record"; then
  owner=$(record_owner "$record") || owner=?
  if [[ -n $server_address ]]; then
    log "the $instance instance runs already (scripts/run.sh, pid $owner): --server is for a new one"; exit 1
  fi
  env_file=$run_root/$instance.env
  program_pid=
  # shellcheck disable=SC1090
  [[ -f $env_file ]] && . "$env_file"
  if [[ -z $program_pid ]] || ! kill -0 "$program_pid" 2>/dev/null; then
    log "the $instance instance is starting or ending (scripts/run.sh, pid $owner): try again in a moment"
    exit 1
  fi
  export KELVARON_RUN_DIR=$run_root/$instance DISPLAY=$display
  program_env
  log "the $instance instance runs (scripts/run.sh, pid $owner): handing ${args[*]:-"a raise of its window"} to it"
  status=0
  wine "$KELVARON_BUILD/bin/kelvaron.exe" "${args[@]}" </dev/null >>"$KELVARON_RUN_DIR/program.log" 2>&1 || status=$?
  case $status in
    0) log "the $instance instance took it" ;;
    *) log "the $instance instance could not be reached (kelvaron.exe exited with $status; see $KELVARON_RUN_DIR/program.log)" ;;
  esac
  exit "$status"
fi

# From here on this script owns the instance.
program_pid=
# Set once this run is the server's owner: then it stops, when it ends, the
# server that runs on the data folder (its own, or one --start-server started
# for it meanwhile).
own_server=
cleanup() {
  if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
  fi
  rm -f "$run_root/$instance.env"
  [[ -n $own_server ]] && server_stop
  [[ -n ${KELVARON_RUN_DIR:-} ]] && wine_env_stop
  rm -f "$record"
}
trap cleanup EXIT
trap 'log "interrupted: ending what this run started"; exit 130' INT
trap 'log "stopped: ending what this run started"; exit 143' TERM HUP

if [[ $instance == first ]]; then
  # A server that an earlier run left behind (its run.sh was killed) holds
  # the data folder: never a second one beside it.
  if [[ -z $server_address ]] && pid=$(server_owner); then
    log "a server from an earlier run still runs on $server_dir (pid $pid): stop it with scripts/run.sh --stop-server"
    exit 1
  fi
  # A test run hands over the program it built (KELVARON_BUILD with
  # KELVARON_RUN_BUILT=1): the machine is checked, nothing is built again.
  if [[ ${KELVARON_RUN_BUILT:-0} == 1 ]]; then
    bash "$root/scripts/setup.sh" --no-build
    [[ -f $KELVARON_BUILD/bin/kelvaron.exe ]] || { log "no program in $KELVARON_BUILD/bin"; exit 1; }
  else
    bash "$root/scripts/setup.sh"
  fi
  export KELVARON_RUN_DIR=$run_root/first
else
  first_owner=$(record_owner "$run_root/first.pid") && [[ -f $run_root/first.env ]] ||
    { log "no first instance is running: start scripts/run.sh first"; exit 1; }
  # shellcheck disable=SC1090
  . "$run_root/first.env"
  export KELVARON_RUN_DIR=$run_root/second
fi
mkdir -p "$KELVARON_RUN_DIR"

# The server: ours on loopback, or the one named.
if [[ $instance == first && -z $server_address ]]; then
  own_server=1
  server_start
  api="http://127.0.0.1:$(port_of http)"
  relay="127.0.0.1:$(port_of relay)"
  relay_key=$(tr -d '[:space:]' <"$server_dir/relay-attest.txt")
  # The server has no mail: the codes it would mail are in its log. Show them
  # here, also from a server started again with --start-server. (tail ends
  # with this script.)
  tail --pid=$$ -n 0 -F "$server_dir/server.log" 2>/dev/null | grep --line-buffered ' mail to ' |
    sed -u 's/^/[server] /' >&2 &
elif [[ -n $server_address ]]; then
  # The program finds the API at https://NAME itself.
  api=
  relay=$server_address
  relay_key=${KELVARON_RELAY_KEY:-}
  [[ -n $relay_key ]] || { log "KELVARON_RELAY_KEY must hold the server's relay attestation key"; exit 1; }
fi

# The screen. The first instance takes DISPLAY, or an Xvfb of its own without
# one. The second has a screen of its own, as a second computer has: in a
# window on the first's display when there is one (Xephyr), else an Xvfb.
if [[ $instance == first ]]; then
  [[ -n "${DISPLAY:-}" ]] && export KELVARON_OWN_XVFB=${KELVARON_OWN_XVFB:-0}
elif [[ -n ${real_display:-} ]]; then
  xephyr_start "$KELVARON_RUN_DIR/xvfb" "$real_display" "Kelvaron: the second computer (${KELVARON_SECOND_NAME^^})"
  export KELVARON_OWN_XVFB=0
else
  export KELVARON_OWN_XVFB=1
fi
# The display the second's Xephyr window goes on: the first's, unless that is
# an Xvfb of its own.
[[ $instance == first ]] && real_display=
[[ $instance == first && ${KELVARON_OWN_XVFB:-1} == 0 ]] && real_display=$DISPLAY
# An instance started again takes its prefix as it left it.
wine_env_start resume
program_env

# The program's settings point at the server; everything else in them stays
# the user's.
user_dir=$(wine_user_dir "$WINEPREFIX")
data_dir=$user_dir/AppData/Local/Kelvaron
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

if [[ $instance == second ]]; then
  # Both instances listen on this machine: the second takes another port.
  args=(--port 19010 "${args[@]}")
fi

# The program's log lines (and Wine's) go to a file, so that this terminal
# shows the server's mailed codes.
log "starting kelvaron.exe ($instance instance, display $DISPLAY); its output goes to $KELVARON_RUN_DIR/program.log"
log "its files: Desktop, Documents, Downloads in $user_dir"
wine "$KELVARON_BUILD/bin/kelvaron.exe" "${args[@]}" </dev/null >"$KELVARON_RUN_DIR/program.log" 2>&1 &
program_pid=$!
# What a later run.sh of this instance, and the second instance, read.
{
  printf 'program_pid=%q\ndisplay=%q\n' "$program_pid" "$DISPLAY"
  printf 'api=%q\nrelay=%q\nrelay_key=%q\nserver_address=%q\n' "$api" "$relay" "$relay_key" "$server_address"
  [[ $instance == first ]] && printf 'real_display=%q\n' "$real_display"
} >"$run_root/$instance.env.tmp"
mv "$run_root/$instance.env.tmp" "$run_root/$instance.env"
status=0
wait "$program_pid" || status=$?
program_pid=
log "kelvaron.exe exited with $status"
exit "$status"
