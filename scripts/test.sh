#!/usr/bin/env bash
# Sets up everything this machine needs, builds the program and its tests, and
# runs every test under Wine (a private prefix, a detached wineserver, Xvfb).
#
#   scripts/test.sh [ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Tests build in their own folder, with the test-only switches honoured.
export KELVARON_TEST_BUILD=ON
export KELVARON_BUILD=${KELVARON_BUILD:-$root/build-test}
. "$root/scripts/common.sh"
start=$(date +%s)
bash "$root/scripts/setup.sh"
log "setup and build took $(( $(date +%s) - start )) s"

KELVARON_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kelvaron-test.XXXXXX")
export KELVARON_RUN_DIR
cleanup() {
  # CTest stops the network test servers itself; this covers an interrupted run.
  bash "$root/tests/fixtures/net/stop.sh" "$KELVARON_BUILD/net-fixtures"
  wine_env_stop
  rm -rf "$KELVARON_RUN_DIR"
}
trap cleanup EXIT

wine_env_start
log "wine prefix ready after $(( $(date +%s) - start )) s"

cd "$KELVARON_BUILD"
ctest --output-on-failure --no-tests=error -j "${KELVARON_TEST_JOBS:-1}" "$@"
