"""Threads on request: encode_series, decode_series, compress and decompress
with workers=1 and workers=2 (or the counts given), on one long series made
of the real sensor series in data/sensors.

Each series is scaled to its own range (0 to 1) so that one bound means the
same to all of them, then they are joined and the whole repeated until the
series has at least --samples samples.  Each bound of --bound is a fraction of
each series' range (0.01: 1 %, the default 0.001: 0.1 %, where packets are
far shorter).  The runs of the worker counts alternate, so that a change in
the machine's load meets them alike; the best and the median time of
--repeat runs are printed, with the speed-up of each count over the first
(by the best times).  The outputs of every count are checked to be the same.

Without max_error, encode_series runs the codec itself, which holds the
interpreter lock: workers does not speed it up, and it is not measured.

    python bench/bench_workers.py [--samples N] [--bound E ...] [--repeat R] [--workers 1 2]
"""
from __future__ import annotations

import argparse
import os
import statistics
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

import orb_iot

DATA = Path(__file__).resolve().parent.parent / "data" / "sensors"


def sensor_series(directory: Path, samples: int) -> np.ndarray:
    parts = []
    for path in sorted(directory.glob("*.txt")):
        x = np.loadtxt(path, ndmin=1)
        span = np.ptp(x)
        if x.size > 1 and span > 0:
            parts.append((x - x.min()) / span)
    one = np.concatenate(parts)
    return np.tile(one, -(-samples // one.size))


def timed(fn: Callable[[], Any]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and bool((a.view(np.uint8) == b.view(np.uint8)).all())
    return bool(a == b)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=10**6)
    parser.add_argument("--bound", type=float, nargs="+", default=[0.01, 0.001])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--sensors", type=Path, default=DATA)
    args = parser.parse_args()

    x = sensor_series(args.sensors, args.samples)
    print(f"{x.size} samples from {args.sensors.name} (each series scaled to 0..1); "
          f"cores: {os.cpu_count()}; best and median of {args.repeat} runs, in ms")
    for e in args.bound:
        run_bound(x, e, args.workers, args.repeat)


def run_bound(x: np.ndarray, e: float, workers: list[int], repeat: int) -> None:
    packets = orb_iot.encode_series(x, max_error=e)
    frame = orb_iot.compress(x, max_error=e)
    cases: list[tuple[str, Callable[[int], Any]]] = [
        ("encode_series(max_error)", lambda w: orb_iot.encode_series(x, max_error=e, workers=w)),
        ("decode_series", lambda w: orb_iot.decode_series(packets, workers=w)),
        ("compress(max_error)", lambda w: orb_iot.compress(x, max_error=e, workers=w)),
        ("decompress", lambda w: orb_iot.decompress(frame, workers=w)),
    ]
    print(f"\nbound {e}: {len(packets)} packets, {sum(map(len, packets))} bytes; frame {len(frame)} "
          f"bytes; load average before: {os.getloadavg()[0]:.2f}")
    header = "".join(f"{f'workers={w}':>22}" for w in workers)
    print(f"{'':26}{header}  speed-up")
    for name, run in cases:
        first = workers[0]
        expected = run(first)
        for w in workers:
            if not same(run(w), expected):
                raise SystemExit(f"{name}: workers={w} gave other output than workers={first}")
        del expected
        # Each run's output goes before the next run starts, so that every
        # run finds the allocator alike (memory it has had back, rather than
        # fresh pages from the system, which cost more).
        times: dict[int, list[float]] = {w: [] for w in workers}
        for _ in range(repeat):
            for w in workers:
                times[w].append(timed(lambda: run(w)))
        cells = "".join(f"{1e3 * min(times[w]):10.1f} {1e3 * statistics.median(times[w]):10.1f} "
                        for w in workers)
        ratios = " ".join(f"{min(times[first]) / min(times[w]):.2f}x" for w in workers[1:])
        print(f"{name:26}{cells} {ratios}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
