#!/usr/bin/env bash
# Sets up everything this machine needs, builds the program and its tests, and
# runs every test under Wine (a private prefix, a detached wineserver, Xvfb).
#
#   scripts/test.sh [ctest arguments...]
#
# After CTest, the LAN tests (they broadcast) run in a private network
# namespace of their own (tests/fixtures/lan/run.sh). KELVARON_LAN_TESTS picks
# when: "auto" (the default: only when no ctest arguments are given), "1"
# always, "0" never, "only" without CTest. KELVARON_LAN_FILTER narrows them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Tests build in their own folder, with the test-only switches honoured.
export KELVARON_TEST_BUILD=ON
export KELVARON_BUILD=${KELVARON_BUILD:-$root/build-test}
. "$root/scripts/common.sh"
start=$(date +%s)
# Layering is a property of the tree: check it before spending time on a build.
bash "$root/scripts/check-layers.sh"
bash "$root/scripts/setup.sh" --no-build
setup_s=$(( $(date +%s) - start ))
configure_and_build
build_s=$(( $(date +%s) - start - setup_s ))
# What scripts/run.sh builds (the optimised program alone, in ./build) is
# built here too, with warnings as errors, so that it cannot rot unseen; it
# shares the dependencies and the compiler cache. From nothing it is ten
# minutes of two cores, and CTest leaves much of the CPU idle while its tests
# wait on each other: it builds beside the tests at the idle scheduling
# class, where it only takes the time nothing else wants.
program_s=- program_status=0 program_log=$KELVARON_BUILD/program-build.txt
program_began=$(date +%s)
idle=(chrt --idle 0)
chrt --idle 0 true 2>/dev/null || idle=(nice -n 19)
rm -f "$program_log.end"
# In a session of its own, so that the whole build can be stopped.
KELVARON_BUILD=$root/build KELVARON_TEST_BUILD=OFF "${idle[@]}" setsid bash -c \
  'bash "$1/scripts/setup.sh"; s=$?; date +%s >"$2"; exit $s' _ "$root" "$program_log.end" \
  </dev/null >"$program_log" 2>&1 &
program_pid=$!
# Waits for the run command's build and tells how it went.
program_wait() {
  [[ -n ${program_pid:-} ]] || return 0
  wait "$program_pid" || program_status=$?
  program_pid=
  [[ -f $program_log.end ]] && program_s=$(( $(cat "$program_log.end") - program_began ))
  if ((program_status != 0)); then
    log "the run command's build failed; the end of its output:"
    tail -n 40 "$program_log" >&2
  else
    log "the run command's build took $program_s s (done $(( $(date +%s) - program_began )) s after it began)"
  fi
}
log "setup took $setup_s s, build $build_s s"
ctest_s=- lan_s=-

KELVARON_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kelvaron-test.XXXXXX")
export KELVARON_RUN_DIR
# The tests run with a home folder of their own, empty, inside the run folder:
# nothing a test starts may write into the user's home, and what one writes
# there anyway (through a Wine link, a cache, a dot file) lands in this one
# and fails the run below, named. Looking at the real home instead would see
# what other programs of the machine write into it meanwhile.
export HOME=$KELVARON_RUN_DIR/home
mkdir -p "$HOME"
# Names what the tests wrote into their home; false when they wrote anything.
home_check() {
  local written
  written=$(cd "$HOME" && find . -mindepth 1 -maxdepth 4 | sed 's|^\./||' | sort | head -n 20)
  [[ -z $written ]] && return 0
  log "the tests wrote into the home folder (\$HOME was $HOME):"
  sed 's/^/[kelvaron]   /' <<<"$written" >&2
  return 1
}
. "$root/tests/fixtures/gui_holder.sh"
# The ten longest CTest entries of this run and the time of each step, for
# the record (CI keeps the end of the output).
timing_table() {
  local out=${KELVARON_BUILD}/ctest-output.txt
  log "timing: setup $setup_s s, build $build_s s, program $program_s s, ctest $ctest_s s, lan $lan_s s, all $(( $(date +%s) - start )) s"
  [[ -f $KELVARON_BUILD/wine-servers.txt ]] &&
    bash "$root/tests/fixtures/wine/server_watch.sh" report "$KELVARON_BUILD/wine-servers.txt" | sed 's/^/[kelvaron] /' >&2
  if [[ -s $out ]]; then
    log "longest ctest entries:"
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* ([0-9.]+) sec$/\2 \1/p' "$out" |
      sort -rn | awk 'NR <= 10 { printf "[kelvaron]   %8.1f s  %s\n", $1, $2 }' >&2
  fi
  # Each second chance a test gave a fault of the environment printed a
  # "kelvaron-retry:" line; CTest keeps the output of passing entries only in
  # its log, so they are counted and repeated here.
  local last=$KELVARON_BUILD/Testing/Temporary/LastTest.log
  if [[ -f $last ]]; then
    local retries
    retries=$(awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3; next }
                   /kelvaron-retry: / { sub(/.*kelvaron-retry: /, ""); print test ": " $0 }' "$last")
    log "second chances the tests gave (each line says what it absorbed): $(grep -c . <<<"$retries")"
    if [[ -n $retries ]]; then head -n 20 <<<"$retries" | sed 's/^/[kelvaron]   /' >&2; fi
    # CTest counts an entry whose cases skipped as passed: GoogleTest's own
    # line for each skipped case says which. A case that skips in the test
    # program and runs in a child it starts (one with a setting of its own)
    # passed in the same entry, and is no skip.
    local skipped
    skipped=$(awk 'function flush() { for (c in skip) if (!(c in ok)) print test ": " c; delete skip; delete ok }
                   /^[0-9]+\/[0-9]+ Testing: / { flush(); test = $3; next }
                   /^\[  SKIPPED \] [A-Za-z_][^ ]* \([0-9]+ ms\)/ { skip[$4] = 1 }
                   /^\[       OK \] [A-Za-z_][^ ]* \([0-9]+ ms\)/ { ok[$4] = 1 }
                   END { flush() }' "$last" | sort)
    log "test cases skipped: $(grep -c . <<<"$skipped")"
    if [[ -n $skipped ]]; then head -n 20 <<<"$skipped" | sed 's/^/[kelvaron]   /' >&2; fi
  fi
}
# CI keeps only the end of the output: where each failing test failed comes
# last, after the timing table.
failure_lines() {
  ((${ctest_status:-0} != 0)) && [[ -f $KELVARON_BUILD/Testing/Temporary/LastTest.log ]] || return 0
  log "failures in this run:"
  # The test's own failure lines, each with the three lines of its message
  # after it; a test that failed without any (a crash, a time-out, a wrapper
  # that gave up) shows the end of its output instead. CI keeps only a few
  # dozen lines of the end, so each test shows its first six lines: one test
  # with many failures must leave room for the others.
  awk 'function show(line) { if (shown++ < 6) print test ": " line }
       /^[0-9]+\/[0-9]+ Testing: / { test = $3; n = 0; own = 0; out = 0; more = 0; shown = 0; next }
       /^Output:$/ { out = 1; getline; next }
       /^<end of output>$/ { out = 0; next }
       out { tail[n++ % 6] = $0
             if (more > 0) { show($0); more--; next }
             if (/: Failure$/) { show($0); own = 1; more = 3 }
             else if (/^\[  FAILED  \] [A-Za-z]/) { show($0); own = 1 }
             next }
       /^Test Failed/ && !own { for (i = (n > 6 ? n - 6 : 0); i < n; i++) show(tail[i % 6]) }' \
    "$KELVARON_BUILD/Testing/Temporary/LastTest.log" | head -n 48 || true
}
cleanup() {
  [[ -n ${program_pid:-} ]] && { kill -- "-$program_pid" 2>/dev/null; wait "$program_pid" 2>/dev/null; }
  timing_table
  # CTest stops the network test servers itself; this covers an interrupted run.
  bash "$root/tests/fixtures/net/stop.sh" "$KELVARON_BUILD/net-fixtures"
  bash "$root/tests/fixtures/audio/stop.sh" "$KELVARON_BUILD/audio-fixtures"
  [[ -n "${WINEPREFIX:-}" ]] && gui_holder_stop "$KELVARON_BUILD/bin" "$KELVARON_RUN_DIR"
  wine_env_stop
  rm -rf "$KELVARON_RUN_DIR"
  failure_lines
}
trap cleanup EXIT

lan_mode=${KELVARON_LAN_TESTS:-auto}
if [[ $lan_mode == auto ]]; then
  if (($#)); then lan_mode=0; else lan_mode=1; fi
fi

# No test asks the network about the public relay: its name stands for a
# closed loopback port, and the port-443 tunnel is tried only where a test
# names one of its own.
export KELVARON_TEST_NAMES=relay.kelvaron.net=127.0.0.1 KELVARON_RELAY_WS=off
# Every Wine start of the run, the LAN run's in its namespace too.
mesa_buffer_storage_off
if [[ $lan_mode != only ]]; then
  wine_env_start
  # The 144-DPI prefix and the LAN run's start as copies of this one, as it
  # is now: booted, before any test wrote to it.
  export KELVARON_PREFIX_BASE=$KELVARON_RUN_DIR/prefix.base
  cp -a "$WINEPREFIX" "$KELVARON_PREFIX_BASE"
  # Wine's desktop starts once, here, rather than in each test executable
  # that opens a window.
  gui_holder_start "$KELVARON_BUILD/bin" "$KELVARON_RUN_DIR"
  log "wine prefix and desktop ready after $(( $(date +%s) - start )) s"
fi

cd "$KELVARON_BUILD"
rm -f ctest-output.txt wine-servers.txt wine-servers.txt.*
# The test programs and what they start read their own pid from memory
# (tests/fixtures/wine/pid_cache.c says why).
gcc -O2 -Wall -Wextra -Werror -shared -fPIC -pthread -o "$KELVARON_BUILD/pid_cache.so" \
  "$root/tests/fixtures/wine/pid_cache.c"
ctest_status=0
if [[ $lan_mode != only ]]; then
  began=$(date +%s)
  # How busy each prefix's server was, and whether one of them looped; the
  # timing table at the end reports it.
  bash "$root/tests/fixtures/wine/server_watch.sh" start "$KELVARON_RUN_DIR" "$KELVARON_BUILD/ctest-output.txt" \
    "$KELVARON_BUILD/wine-servers.txt" </dev/null >/dev/null 2>&1 &
  set +e
  # As many entries as cores: with twice as many the cores are four-fifths
  # busy and the run only a tenth shorter, and tests that time their peers
  # (HTTP time-outs, spool hand-overs) start to see the load.
  LD_PRELOAD=$KELVARON_BUILD/pid_cache.so ctest --output-on-failure --no-tests=error -j "${KELVARON_TEST_JOBS:-$(jobs_count)}" "$@" 2>&1 |
    tee "$KELVARON_BUILD/ctest-output.txt"
  ctest_status=${PIPESTATUS[0]}
  set -e
  ctest_s=$(( $(date +%s) - began ))
  touch "$KELVARON_BUILD/wine-servers.txt.stop"
fi
lan_status=0
if [[ $lan_mode == 1 || $lan_mode == only ]]; then
  log "LAN tests in a private network namespace"
  began=$(date +%s)
  bash "$root/tests/fixtures/lan/run.sh" "$KELVARON_BUILD" "$KELVARON_RUN_DIR/lan" || lan_status=$?
  lan_s=$(( $(date +%s) - began ))
fi
program_wait
home_status=0
home_check || home_status=1
((ctest_status == 0 && lan_status == 0 && program_status == 0 && home_status == 0))
