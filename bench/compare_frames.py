"""Frames against what a user storing sensor arrays would otherwise pick,
at the same absolute error bound, in one run.

For every series of the sensor directory and every bound e of 0.1 %, 1 % and
5 % of its range (max - min), each codec compresses the whole series as one
array and decompresses it; every result is checked against the bound (a codec
that breaks it on a series is reported).  The codecs:

  frame            orb_iot.compress(x, max_error=e), default effort
  frame-thorough   the same, effort="thorough"
  packets          orb_iot.encode_series(x, max_error=e): bare packets, the radio format
  sz3              SZ3 through pysz, absolute bound e
  grid+pcodec      k = round((x - x0) / s), s = 2e shrunk by a hair until every
                   x0 + s k is within e, the integers to pcodec; 16 bytes for x0 and s
  grid+delta+zstd  the same integers, numcodecs Delta then Zstd level 19

Lossless: the frame at max_error=0 against pcodec on the raw doubles.
Then the same series cut into chunks of 1,024 readings, each chunk its own
frame (as Zarr and the HDF5 filter store arrays), at 1 % of the series'
range; speed on one long array (every series scaled to [0, 1] and joined,
repeated to at least 10^6 readings), compress and decompress through
Python, best of three; and time per reading at 10^4 and 10^6 readings of
one series repeated.

    python bench/compare_frames.py [--sensors DIR] [--out DIR] [--no-thorough]

Writes DIR/frames.md and DIR/frames.png.  bench/run_compare.sh frames sets up
the environment (the peers from PyPI) and runs it.
"""
from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import numpy as np
import numcodecs
import pysz
from pcodec import ChunkConfig, standalone

import orb_iot

ROOT = Path(__file__).resolve().parent.parent
SHARES = (0.001, 0.01, 0.05)
NAMES = {0.001: "0.1 %", 0.01: "1 %", 0.05: "5 %"}


def load(directory: Path) -> Dict[str, np.ndarray]:
    series = {}
    for path in sorted(directory.glob("*.txt")):
        x = np.loadtxt(path, dtype=np.float64, ndmin=1)
        if x.size:
            series[path.stem] = x
    return series


# ---------------------------------------------------------------- codecs
# Each: compress(x, e) -> (payload, size in bytes); decompress(payload, x) -> array.

def grid_of(x: np.ndarray, e: float) -> Tuple[float, float, np.ndarray]:
    x0 = float(x[0])
    s = 2.0 * e
    while True:
        k = np.round((x - x0) / s)
        if np.max(np.abs(x0 + s * k - x)) <= e:
            return x0, s, k.astype(np.int64)
        s *= 1.0 - 2.0 ** -20


def frame(effort: str):
    def enc(x, e):
        b = orb_iot.compress(x, max_error=e, effort=effort)
        return b, len(b)
    return enc, lambda c, x: orb_iot.decompress(c)


def packets_enc(x, e):
    p = orb_iot.encode_series(x, max_error=e)
    return p, sum(map(len, p))


def sz3_enc(x, e):
    cfg = pysz.szConfig()
    cfg.errorBoundMode = pysz.szErrorBoundMode.ABS
    cfg.absErrorBound = e
    c = pysz.sz.compress(x, cfg)[0]
    return c, c.nbytes


def sz3_dec(c, x):
    return pysz.sz.decompress(c, np.float64, x.shape)[0]


def pcodec_grid_enc(x, e):
    x0, s, k = grid_of(x, e)
    c = _pcodec(k)
    return (x0, s, c), len(c) + 16


def _pcodec(a: np.ndarray) -> bytes:
    return standalone.simple_compress(a, ChunkConfig())


def pcodec_grid_dec(c, x):
    x0, s, payload = c
    return x0 + s * standalone.simple_decompress(payload).astype(np.float64)


ZSTD = numcodecs.Zstd(level=19)


def zstd_grid_enc(x, e):
    x0, s, k = grid_of(x, e)
    delta = numcodecs.Delta(dtype="<i8")
    c = ZSTD.encode(delta.encode(k))
    return (x0, s, c), len(c) + 16


def zstd_grid_dec(c, x):
    x0, s, payload = c
    k = numcodecs.Delta(dtype="<i8").decode(ZSTD.decode(payload))
    return x0 + s * np.asarray(k, dtype=np.int64).astype(np.float64)


def lossy_codecs(thorough: bool) -> Dict[str, Tuple[Callable, Callable]]:
    codecs = {"frame": frame("fast")}
    if thorough:
        codecs["frame-thorough"] = frame("thorough")
    codecs.update({
        "packets": (packets_enc, lambda c, x: orb_iot.decode_series(c)),
        "sz3": (sz3_enc, sz3_dec),
        "grid+pcodec": (pcodec_grid_enc, pcodec_grid_dec),
        "grid+delta+zstd": (zstd_grid_enc, zstd_grid_dec),
    })
    return codecs


def checked_size(codec, x: np.ndarray, e: float) -> Tuple[int, bool]:
    enc, dec = codec
    c, size = enc(x, e)
    y = np.asarray(dec(c, x), dtype=np.float64).reshape(x.shape)
    if e == 0.0:
        return size, bool(np.array_equal(y.view(np.uint64), x.view(np.uint64)))
    return size, bool(np.max(np.abs(y - x)) <= e)


# ---------------------------------------------------------------- runs

refused: List[str] = []


def ratios(series: Dict[str, np.ndarray], codecs, chunk: int = 0, shares=SHARES):
    """{codec: {share: {name: bytes}}} and a list of broken bounds; codecs that
    refuse a series are listed in `refused` and leave it out."""
    sizes: Dict[str, Dict[float, Dict[str, int]]] = {n: {s: {} for s in shares} for n in codecs}
    broken: List[str] = []
    for name, x in series.items():
        span = float(np.max(x) - np.min(x))
        for share in shares:
            e = share * span
            if share > 0.0 and e == 0.0:
                continue
            for cname, codec in codecs.items():
                total = 0
                step = chunk or x.size
                try:
                    for at in range(0, x.size, step):
                        part = np.ascontiguousarray(x[at:at + step])
                        size, ok = checked_size(codec, part, e)
                        if not ok:
                            broken.append(f"{cname} {name} {share}")
                        total += size
                except ValueError:  # packets refuse a first sample no binary32 holds within e
                    refused.append(f"{cname} `{name}` at {NAMES.get(share, share)}")
                    continue
                sizes[cname][share][name] = total
    return sizes, broken


def summary(series, sizes, share):
    out = {}
    for cname, by_share in sizes.items():
        got = by_share[share]
        r = [8.0 * series[n].size / b for n, b in got.items()]
        out[cname] = (statistics.median(r), sum(got.values()) / 1000.0)
    return out


def best_of(f: Callable[[], object], runs: int = 3) -> float:
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def long_array(series: Dict[str, np.ndarray], at_least: int = 1_000_000) -> np.ndarray:
    parts = []
    for x in series.values():
        span = np.max(x) - np.min(x)
        parts.append((x - np.min(x)) / span if span > 0 else np.zeros_like(x))
    one = np.concatenate(parts)
    return np.tile(one, -(-at_least // one.size))


def memory_bandwidth() -> float:
    a = np.ones(50_000_000 // 8)
    b = np.empty_like(a)
    t = best_of(lambda: np.copyto(b, a), 5)
    return 2 * a.nbytes / t / 1e9  # read and write


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sensors", type=Path, default=ROOT.parent / "shared" / "data" / "sensors")
    p.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    p.add_argument("--no-thorough", action="store_true")
    args = p.parse_args()
    if not args.sensors.is_dir():
        args.sensors = ROOT / "data" / "sensors"
    series = load(args.sensors)
    codecs = lossy_codecs(not args.no_thorough)
    lines: List[str] = []
    say = lines.append

    sizes, broken = ratios(series, codecs)
    say(f"# Frames against the peers: {len(series)} series of `{args.sensors.name}/`, "
        f"{sum(x.size for x in series.values()):,} readings\n")
    say("Median compression ratio (8 bytes a reading over the bytes stored) / total bytes of the "
        "collection, at an absolute bound e of a share of each series' range; every result checked "
        "for the bound.\n")
    say("| codec | " + " | ".join(NAMES[s] for s in SHARES) + " |")
    say("|---|" + "---|" * len(SHARES))
    table = {s: summary(series, sizes, s) for s in SHARES}
    for cname in codecs:
        say(f"| {cname} | " + " | ".join(f"{table[s][cname][0]:.2f} / {table[s][cname][1]:.0f} KB"
                                         for s in SHARES) + " |")

    lossless_codecs = {"frame": frame("fast"),
                       "pcodec": (lambda x, e: (_pcodec(x), len(_pcodec(x))),
                                  lambda c, x: standalone.simple_decompress(c))}
    lsizes, lbroken = ratios(series, lossless_codecs, shares=(0.0,))
    broken += lbroken
    lsum = summary(series, lsizes, 0.0)
    say("\nLossless: " + ", ".join(f"{c} median {r:.2f} / {t:.0f} KB" for c, (r, t) in lsum.items()) + ".\n")

    # Where the frame wins against bare packets, series by series.
    say("## Frames against bare packets, series by series\n")
    say("| bound | frame smaller | packets smaller | where packets win (frame / packet bytes) |")
    say("|---|---|---|---|")
    for s in SHARES:
        f, k = sizes["frame"][s], sizes["packets"][s]
        lose = sorted((n for n in f if k.get(n, 1 << 60) < f[n]), key=lambda n: f[n] - k[n], reverse=True)
        shown = ", ".join(f"`{n}` ({f[n]}/{k[n]})" for n in lose[:6]) + (" ..." if len(lose) > 6 else "")
        say(f"| {NAMES[s]} | {sum(1 for n in f if f[n] <= k.get(n, 1 << 60))} | {len(lose)} | {shown or '-'} |")

    chunk_codecs = {n: c for n, c in codecs.items() if n in ("frame", "sz3", "grid+pcodec", "grid+delta+zstd")}
    csizes, cbroken = ratios(series, chunk_codecs, chunk=1024, shares=(0.01,))
    broken += cbroken
    csum = summary(series, csizes, 0.01)
    say("\n## Chunks of 1,024 readings, each its own frame, at 1 % of the series' range\n")
    say("| codec | median ratio | total |")
    say("|---|---|---|")
    for cname, (r, t) in csum.items():
        say(f"| {cname} | {r:.2f} | {t:.0f} KB |")

    big = long_array(series)
    span = 1.0
    say(f"\n## Speed on one array of {big.size:,} readings (every series scaled to [0, 1], joined, "
        "repeated), through Python, one thread, best of three\n")
    say("Millions of readings a second, and the bytes each writes; grid+pcodec, the peer built for speed, "
        "shows what a coder of that kind gives up in size.\n")
    say("| bound | frame compress | SZ3 compress | grid+pcodec compress | frame decompress | SZ3 decompress | "
        "grid+pcodec decompress | frame / SZ3 / grid+pcodec bytes | compress frame / SZ3 | decompress frame / SZ3 |")
    say("|---|---|---|---|---|---|---|---|---|---|")
    speed = {}
    for s in SHARES:
        e = s * span
        fb = orb_iot.compress(big, max_error=e)
        sc = sz3_enc(big, e)[0]
        pc, pbytes = pcodec_grid_enc(big, e)
        tf = best_of(lambda: orb_iot.compress(big, max_error=e))
        ts = best_of(lambda: sz3_enc(big, e))
        tp = best_of(lambda: pcodec_grid_enc(big, e))
        df = best_of(lambda: orb_iot.decompress(fb))
        ds = best_of(lambda: sz3_dec(sc, big))
        dp = best_of(lambda: pcodec_grid_dec(pc, big))
        mv = big.size / 1e6
        speed[s] = (mv / tf, mv / ts, mv / df, mv / ds)
        say(f"| {NAMES[s]} | {mv / tf:.1f} | {mv / ts:.1f} | {mv / tp:.1f} | {mv / df:.1f} | {mv / ds:.1f} | "
            f"{mv / dp:.1f} | {len(fb):,} / {sc.nbytes:,} / {pbytes:,} | {ts / tf:.2f} | {ds / df:.2f} |")
    say(f"\nMemory bandwidth of this machine (numpy copy, read + write): {memory_bandwidth():.1f} GB/s.\n")

    name = "temperature_chicago_daily" if "temperature_chicago_daily" in series else next(iter(series))
    x = series[name]
    say(f"## Time per reading against length: `{name}` repeated\n")
    say("| bound | 10^4 readings | 10^6 readings | ratio |")
    say("|---|---|---|---|")
    for s in SHARES:
        e = s * float(np.max(x) - np.min(x))
        per = []
        for n in (10_000, 1_000_000):
            a = np.tile(x, -(-n // x.size))[:n]
            per.append(best_of(lambda: orb_iot.compress(a, max_error=e)) / n * 1e9)
        say(f"| {NAMES[s]} | {per[0]:.0f} ns | {per[1]:.0f} ns | {per[1] / per[0]:.2f} |")

    say("\nBounds broken: " + (", ".join(broken) if broken else "none") + ".")
    say("\nRefused (left out of that codec's median and total): " + (", ".join(refused) or "none") + ".")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "frames.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    plot(table, csum, args.out / "frames.png")


def plot(table, chunks, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    codecs = list(next(iter(table.values())).keys())
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    width = 0.8 / len(codecs)
    for i, c in enumerate(codecs):
        xs = [j + i * width for j in range(len(SHARES))]
        axes[0].bar(xs, [table[s][c][0] for s in SHARES], width, label=c)
        axes[1].bar(xs, [table[s][c][1] for s in SHARES], width, label=c)
    for ax, title in zip(axes, ("median compression ratio (higher is better)", "total KB (lower is better)")):
        ax.set_xticks([j + 0.4 - width / 2 for j in range(len(SHARES))])
        ax.set_xticklabels([f"bound {NAMES[s]} of range" for s in SHARES])
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
    axes[1].set_yscale("log")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
