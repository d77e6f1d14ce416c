# shellcheck shell=bash
# Sourced by the native halves that compare the Windows half of a benchmark
# with a native tool round by round.
shopt -s inherit_errexit

# interleave ROUNDS NATIVE OURS: runs the commands NATIVE and OURS (each prints
# one line of frames/s figures) ROUNDS times each, alternating which goes
# first, so that a change in the machine's load falls on both sides. Prints a
# line a round: the native figure, then ours.
interleave() {
  local rounds=$1 native=$2 ours=$3 r n o
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      n=$($native)
      o=$($ours)
    else
      o=$($ours)
      n=$($native)
    fi
    echo "$n $o"
  done
}
