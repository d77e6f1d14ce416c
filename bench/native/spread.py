"""Min / median / max of the rounds that bench/native/rounds.sh interleaved.

  spread.py PREFIX FRAMES MEASURE TOOL LABEL... < rounds

Each line of the input is one round: the native tool's frames/s, then one of
ours per LABEL. Prints the native figures and, per LABEL, ours / native.
"""
import statistics
import sys


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main():
    prefix, frames, measure, tool, labels = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    rounds = [[float(x) for x in line.split()] for line in sys.stdin if line.strip()]
    if not rounds or any(len(r) != len(labels) + 1 for r in rounds):
        sys.exit(f"{prefix}: rounds missing or incomplete")
    native = [r[0] for r in rounds]
    print(f"{prefix}: {len(rounds)} interleaved rounds of {frames} frames, by {measure} time; "
          f"native {tool} {spread(native)} frames/s (min / median / max)")
    ratios = [f"{spread([r[i + 1] / r[0] for r in rounds])} {label}" for i, label in enumerate(labels)]
    print(f"{prefix}: ours/native " + ", ".join(ratios))


main()
