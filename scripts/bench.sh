#!/usr/bin/env bash
# Builds the test configuration and runs benchmarks under Wine; they print
# their figures. With no argument every bench_*.exe runs. The loopback test
# servers (tests/fixtures/net) run meanwhile for the benchmarks that need them.
#
#   scripts/bench.sh [name...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KELVARON_TEST_BUILD=ON
export KELVARON_BUILD=${KELVARON_BUILD:-$root/build-test}
. "$root/scripts/common.sh"

bash "$root/scripts/setup.sh"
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
for n in "${names[@]}"; do
  log "bench $n"
  # A bench with a native twin (bench/native/<name>.sh) gets its figures for
  # the Wine/native comparison.
  if [[ -f "$root/bench/native/$n.sh" ]]; then
    bash "$root/bench/native/$n.sh" "$KELVARON_RUN_DIR/native-$n.txt"
    KELVARON_BENCH_NATIVE="Z:$KELVARON_RUN_DIR/native-$n.txt" wine "$KELVARON_BUILD/bin/bench_$n.exe"
  else
    wine "$KELVARON_BUILD/bin/bench_$n.exe"
  fi
done
