"""Encodes every sensor series in a directory three ways and prints one
table for each, with the largest error as a share of the series' range:

1. with the preset for its kind (``orb_iot.encode(x, preset)``), which
   bounds no error;
2. within 1 % of its range (``orb_iot.encode_series(x, max_error=e)``), in
   as many packets as the bound needs;
3. as a frame within 1 % of its range (``orb_iot.compress(x,
   max_error_rel=0.01)``), which takes any scale.

    python examples/python/sensors_demo.py data/sensors

Series files hold one number per line; the kind is the first word of the file
name (temperature_..., gps_..., and so on).  Rows whose error passes 5 % of
the range, or whose output is larger than the readings as doubles (ratio
below 1), are marked and explained under their table; a closing line says
what the tables showed.
"""

import sys
import textwrap
from pathlib import Path

import numpy as np

import orb_iot

PRESET_FOR_KIND = {
    "temperature": "temperature", "vibration": "vibration", "accelerometer": "accelerometer",
    "pressure": "pressure", "gps": "gps_track", "voltage": "voltage", "current": "current",
    "flow": "flow",
}
LARGE_ERROR_SHARE = 0.05
RELATIVE_BOUND = 0.01

NOTES = {
    "!": (f"the largest error is past {100 * LARGE_ERROR_SHARE:g} % of the series' range: a "
          "preset is made for one scale of readings and bounds no error; on another scale it "
          "can flatten a series while the ratio looks good.  Give a bound instead."),
    "<": ("ratio below 1: the output is larger than the readings as doubles.  A packet codes "
          "changes in whole steps of at least 1/10000, so readings that vary by far less than "
          "that need a new packet every few samples; a frame scales them first."),
    "-": "not coded, for the reason given; a frame codes every series.",
}


def row(name, second, samples, decoded, nbytes):
    """A coded row: the cells and its marks."""
    span = float(np.ptp(samples))
    largest = float(np.max(np.abs(decoded - samples)))
    share = largest / span if span > 0 else (0.0 if largest == 0 else float("inf"))
    ratio = 8 * samples.size / nbytes
    marks = ("!" if share > LARGE_ERROR_SHARE else "") + ("<" if ratio < 1 else "")
    return {"name": name, "second": second, "samples": samples.size, "bytes": nbytes,
            "ratio": ratio, "largest": largest, "share": share, "marks": marks}


def refused(name, second, samples, why):
    return {"name": name, "second": second, "samples": samples.size, "why": why, "marks": "-"}


def print_table(title, second_column, rows):
    """The table, a total line and the notes for the marks it shows; the
    number of marked rows."""
    print()
    print(title)
    print(f"{'series':<36} {second_column:<13} {'samples':>7} {'bytes':>7} {'ratio':>7} "
          f"{'largest error':>13} {'of range':>9}")
    for r in rows:
        start = f"{r['name']:<36} {r['second']:<13} {r['samples']:>7}"
        if "why" in r:
            print(f"{start}  - {r['why']}")
            continue
        print(f"{start} {r['bytes']:>7} {r['ratio']:>7.2f} {r['largest']:>13.6g} "
              f"{100 * r['share']:>8.3g}% {r['marks']}")
    coded = [r for r in rows if "why" not in r]
    if coded:
        samples = sum(r["samples"] for r in coded)
        nbytes = sum(r["bytes"] for r in coded)
        print(f"{'all coded series':<36} {'':<13} {samples:>7} {nbytes:>7} "
              f"{8 * samples / nbytes:>7.2f}")
    shown = {mark for r in rows for mark in r["marks"]}
    for mark, note in NOTES.items():
        if mark in shown:
            print(textwrap.fill(f"{mark} {note}", 90, subsequent_indent="  "))
    return sum(1 for r in rows if r["marks"])


def main(directory):
    files = sorted(Path(directory).glob("*.txt"))
    if not files:
        print(f"no series (*.txt) in {directory}", file=sys.stderr)
        return 1
    series = [(path.stem, np.array(path.read_text().split(), dtype=np.float64)) for path in files]
    print(f"The {len(series)} series in {directory}, each encoded and decoded again "
          f"(orb_iot {orb_iot.__version__}, NumPy {np.__version__}).")

    presets = []
    for name, x in series:
        preset = PRESET_FOR_KIND.get(name.split("_", 1)[0], "generic")
        try:
            packets = orb_iot.encode_series(x, preset)
        except ValueError as error:
            presets.append(refused(name, preset, x, str(error)))
            continue
        presets.append(row(name, preset, x, orb_iot.decode_series(packets),
                           sum(len(p) for p in packets)))
    marked_presets = print_table(
        "1. With the preset for each kind of sensor (orb_iot.encode_series(x, preset); no bound "
        "on the error):", "preset", presets)

    bounded = []
    for name, x in series:
        bound = RELATIVE_BOUND * float(np.ptp(x))
        if bound == 0:
            bounded.append(refused(name, "0", x, "a constant series: no range to take 1 % of"))
            continue
        try:
            packets = orb_iot.encode_series(x, max_error=bound)
        except ValueError:
            bounded.append(refused(name, f"{bound:.4g}", x, "no packet: its first reading as a "
                                   "32-bit float is farther off than the bound"))
            continue
        bounded.append(row(name, f"{bound:.4g}", x, orb_iot.decode_series(packets),
                           sum(len(p) for p in packets)))
    print_table("2. Within 1 % of each series' range (orb_iot.encode_series(x, max_error=e); as "
                "many packets as the bound needs):", "bound", bounded)

    frames = []
    for name, x in series:
        frame = orb_iot.compress(x, max_error_rel=RELATIVE_BOUND)
        frames.append(row(name, f"{RELATIVE_BOUND * float(np.ptp(x)):.4g}", x,
                          orb_iot.decompress(frame), len(frame)))
    marked_frames = print_table(
        "3. As frames within 1 % of each series' range (orb_iot.compress(x, "
        "max_error_rel=0.01)):", "bound", frames)

    within = sum(1 for r in frames if r["share"] <= RELATIVE_BOUND)
    frame_bytes = sum(r["bytes"] for r in frames)
    frame_samples = sum(r["samples"] for r in frames)
    not_held = sum(1 for r in bounded if "why" in r)
    print()
    print(textwrap.fill(
        f"In short: with the presets, {marked_presets} of {len(series)} series need a second "
        f"look; within 1 % of the range, packets held {len(series) - not_held} series and "
        f"frames all {len(series)}, {within} of them within the bound "
        f"({marked_frames} marked), at a ratio of {8 * frame_samples / frame_bytes:.2f} "
        "overall.  Choose the error you can accept, and the codec keeps to it.", 90))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "data/sensors"))
