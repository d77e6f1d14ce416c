#!/usr/bin/env bash
# Builds the test configuration and runs benchmarks under Wine; they print
# their figures. With no argument every bench_*.exe runs; session_window
# (bench/session_window.sh, the real session window against the engine) runs
# only when named. The loopback test servers (tests/fixtures/net) run
# meanwhile for the benchmarks that need them.
#
#   scripts/bench.sh [name...]
#
# KELVARON_BENCH_CORES: the cores everything measured runs on (default 0,1):
# the benchmarks, their native twins and references, Wine's server and Xvfb,
# so that each figure and its reference share the same cores (a reference
# with the machine's other cores to itself measures another machine);
# KELVARON_BENCH_SIZES: the screens the whole-session
# benchmarks run on (default "1280x720 1920x1080"). KELVARON_BENCH_PREBUILT=1 runs the programs already in
# KELVARON_BUILD/bin without building them, so that two builds (a copy of an
# earlier one's bin folder) can be measured in one batch.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KELVARON_TEST_BUILD=ON KELVARON_BENCH=ON
export KELVARON_BUILD=${KELVARON_BUILD:-$root/build-test}
. "$root/scripts/common.sh"

if [[ "${KELVARON_BENCH_PREBUILT:-0}" == 1 ]]; then
  bash "$root/scripts/setup.sh" --no-build
else
  bash "$root/scripts/setup.sh"
fi
# Native reference tools some benchmarks time against.
bench_packages=(vpx-tools libvpx-dev libyuv-dev libx11-dev libxext-dev)
for p in "${bench_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    log "installing $p"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null ||
      { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null; }
  fi
done
# From here on this shell and all it starts (Xvfb, the wineserver, every
# program measured) keep to the bench cores; the build above had them all.
cores=${KELVARON_BENCH_CORES:-0,1}
taskset -p -c "$cores" $$ >/dev/null
KELVARON_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kelvaron-bench.XXXXXX")
export KELVARON_RUN_DIR
cleanup() {
  bash "$root/tests/fixtures/net/stop.sh" "$KELVARON_RUN_DIR/net"
  wine_env_stop
  rm -rf "$KELVARON_RUN_DIR"
}
trap cleanup EXIT
wine_env_start
bash "$root/tests/fixtures/net/start.sh" "$KELVARON_RUN_DIR/net"
export KELVARON_TEST_NET_DIR="$KELVARON_RUN_DIR/net"

names=("$@")
if ((${#names[@]} == 0)); then
  for f in "$KELVARON_BUILD"/bin/bench_*.exe; do
    [[ -e "$f" ]] || continue
    n=$(basename "$f" .exe)
    names+=("${n#bench_}")
  done
fi
# A benchmark whose native half runs after it (bench/native/<name>.after.sh)
# leaves its files for that half in KELVARON_BENCH_DIR.
export KELVARON_BENCH_DIR="$KELVARON_RUN_DIR/bench"
for n in "${names[@]}"; do
  # The machine's load beside every figure: other work moves them.
  log "bench $n (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  rm -rf "$KELVARON_BENCH_DIR"; mkdir -p "$KELVARON_BENCH_DIR"
  run=(wine "$KELVARON_BUILD/bin/bench_$n.exe")
  # Benchmarks of a whole host session run once per screen size, each on an
  # Xvfb screen of that size with the Wine prefix booted on it.
  case "$n" in
    host_session | host_sessions | session_loopback)
      read -r -a sizes <<<"${KELVARON_BENCH_SIZES:-1280x720 1920x1080}"
      [[ "$n" == host_sessions ]] && sizes=(1280x720)
      for size in "${sizes[@]}"; do
        log "bench $n at $size (load average $(cut -d' ' -f1-3 /proc/loadavg))"
        wine_env_stop
        KELVARON_XVFB_SCREEN=${size}x24 wine_env_start
        # A native twin runs on the same screen and cores just before.
        if [[ -f "$root/bench/native/$n.sh" ]]; then
          rm -f "$KELVARON_RUN_DIR/native-$n.txt"
          bash "$root/bench/native/$n.sh" "$KELVARON_RUN_DIR/native-$n.txt" ||
            log "the native twin of $n failed; $n runs without it"
          KELVARON_BENCH_NATIVE="Z:$KELVARON_RUN_DIR/native-$n.txt" "${run[@]}"
        else
          "${run[@]}"
        fi
      done
      wine_env_stop
      wine_env_start
      continue
      ;;
    # The real session window against the engine's presents: on demand only,
    # as it has no executable of its own (bench/session_window.sh).
    session_window)
      bash "$root/bench/session_window.sh" "$KELVARON_BUILD/bin" ||
        log "session_window: the session window falls behind the engine, or a figure is missing"
      wine_env_stop
      wine_env_start
      continue
      ;;
    auto_record)
      log "bench $n at 1280x720"
      wine_env_stop
      KELVARON_XVFB_SCREEN=1280x720x24 wine_env_start
      "${run[@]}"
      wine_env_stop
      wine_env_start
      continue
      ;;
  esac
  # A bench with a native twin (bench/native/<name>.sh) gets its figures for
  # the Wine/native comparison; one whose native half needs the files the
  # Windows half wrote (bench/native/<name>.after.sh) runs it right after,
  # with KELVARON_BENCH_EXE naming the Windows half for rounds of its own.
  if [[ -f "$root/bench/native/$n.sh" ]]; then
    bash "$root/bench/native/$n.sh" "$KELVARON_RUN_DIR/native-$n.txt"
    KELVARON_BENCH_NATIVE="Z:$KELVARON_RUN_DIR/native-$n.txt" "${run[@]}"
  else
    "${run[@]}"
  fi
  if [[ -f "$root/bench/native/$n.after.sh" ]]; then
    KELVARON_BENCH_EXE="$KELVARON_BUILD/bin/bench_$n.exe" bash "$root/bench/native/$n.after.sh" "$KELVARON_BENCH_DIR"
  fi
done
