"""Error-bounded encodes side by side at the same absolute bound: this
codec's bounded encoder (effort fast and thorough) against SZ3 (pysz, absolute
error bound) and zfpy (fixed-accuracy mode, tolerance e), with pcodec and zstd
on the raw float64 bytes as lossless references.

For every series of the sensor directory and every bound e of 0.1 %, 1 % and
5 % of the series' range (max - min), each codec encodes the whole series and
decodes it again.  This codec goes through orb_iot.encode_series, so long
series become several packets; its ratio is 8 * n over the bytes of all
packets.  Series the bounded encoder refuses at a bound are left out of that
bound for every codec, and counted.  The largest absolute error each lossy
codec reaches is checked against e, and every excess is reported.  Speeds are
medians over several runs of the whole Python call, in million samples per
second.

    python bench/compare_bounded.py [--sensors DIR] [--runs N] [--out DIR]

Writes DIR/bounded.md (tables), DIR/bounded.csv (one row per series, bound
and codec) and DIR/bounded.png.  `bash bench/run_compare.sh bounded` sets up
the environment and runs it.
"""
from __future__ import annotations

import csv
import os
import statistics
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np

import orb_iot

import compare_peers
from compare_peers import ROOT, parse_args, table, timed

BOUNDS = (0.001, 0.01, 0.05)  # fractions of each series' range
OURS = ("orb_iot fast", "orb_iot thorough")
LOSSY_PEERS = ("sz3", "zfpy")
LOSSLESS = ("pcodec", "zstd")
CODECS = OURS + LOSSY_PEERS + LOSSLESS


class Codec(NamedTuple):
    encode: Callable[[np.ndarray, float], object]
    decode: Callable[[object, np.ndarray], np.ndarray]
    size: Callable[[object], int]


def codecs() -> dict[str, Codec]:
    """Every codec of the comparison; a missing peer is an error, since the
    tables would silently lose a column."""
    import pysz
    import zfpy
    import zstandard
    from pcodec import ChunkConfig, standalone

    def sz_encode(x: np.ndarray, e: float):
        cfg = pysz.szConfig()
        cfg.errorBoundMode = pysz.szErrorBoundMode.ABS
        cfg.absErrorBound = e
        return pysz.sz.compress(x, cfg)[0]

    def ours(effort: str) -> Codec:
        return Codec(lambda x, e: orb_iot.encode_series(x, max_error=e, effort=effort),
                     lambda packets, x: orb_iot.decode_series(packets),
                     lambda packets: sum(map(len, packets)))

    cctx, dctx = zstandard.ZstdCompressor(level=3), zstandard.ZstdDecompressor()
    pcodec_config = ChunkConfig()
    return {
        "orb_iot fast": ours("fast"),
        "orb_iot thorough": ours("thorough"),
        "sz3": Codec(sz_encode, lambda c, x: pysz.sz.decompress(c, np.float64, x.shape)[0], lambda c: c.nbytes),
        "zfpy": Codec(lambda x, e: zfpy.compress_numpy(x, tolerance=e),
                      lambda c, x: zfpy.decompress_numpy(c), len),
        "pcodec": Codec(lambda x, e: standalone.simple_compress(x, pcodec_config),
                        lambda c, x: standalone.simple_decompress(c), len),
        "zstd": Codec(lambda x, e: cctx.compress(x.tobytes()),
                      lambda c, x: np.frombuffer(dctx.decompress(c), dtype=np.float64), len),
    }


@dataclass
class Result(compare_peers.Result):
    fraction: float  # the bound, as a fraction of the range
    bound: float     # the absolute bound e

    @property
    def violates(self) -> bool:
        """Lossy codecs must stay within e; lossless ones must be exact."""
        return self.max_error > (0.0 if self.codec in LOSSLESS else self.bound)


def measure(name: str, codec: Codec, x: np.ndarray, e: float, runs: int) -> tuple[int, float, float, float]:
    """Bytes, largest absolute error, encode and decode MS/s."""
    blob, t_enc = timed(lambda: codec.encode(x, e), runs)
    y, t_dec = timed(lambda: codec.decode(blob, x), runs)
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    if y.size != x.size:
        raise RuntimeError(f"{name} decoded {y.size} samples of {x.size}")
    return codec.size(blob), float(np.max(np.abs(y - x))), x.size / t_enc / 1e6, x.size / t_dec / 1e6


def measure_series(path: Path, all_codecs: dict[str, Codec], runs: int,
                   refused: dict[float, list[str]]) -> list[Result]:
    x = np.loadtxt(path, dtype=np.float64, ndmin=1)
    name = path.stem
    span = float(np.ptp(x))
    results: list[Result] = []
    lossless: dict[str, tuple[int, float, float, float]] = {}
    for fraction in BOUNDS:
        e = fraction * span
        try:
            for effort in ("fast", "thorough"):
                orb_iot.encode_series(x, max_error=e, effort=effort)
        except ValueError as exc:
            refused[fraction].append(name)
            print(f"  {name} at {fraction:.1%}: refused ({exc})", file=sys.stderr)
            continue
        for codec_name, codec in all_codecs.items():
            try:
                if codec_name in LOSSLESS:  # the same at every bound: measured once
                    if codec_name not in lossless:
                        lossless[codec_name] = measure(codec_name, codec, x, e, runs)
                    figures = lossless[codec_name]
                else:
                    figures = measure(codec_name, codec, x, e, runs)
            except Exception as exc:  # a peer that fails on a series is reported, not fatal
                print(f"  {name} at {fraction:.1%}: {codec_name} failed: {exc}", file=sys.stderr)
                continue
            results.append(Result(name, codec_name, x.size, *figures, fraction, e))
    return results


def pct(fraction: float) -> str:
    return f"{fraction * 100:g} %"


def median_of(results: list[Result], codec: str, fraction: float, field: str) -> float:
    values = [getattr(r, field) for r in results if r.codec == codec and r.fraction == fraction]
    return statistics.median(values) if values else float("nan")


def summarise(results: list[Result], refused: dict[float, list[str]], total: int) -> str:
    present = [c for c in CODECS if any(r.codec == c for r in results)]
    coded = {f: len({r.series for r in results if r.fraction == f}) for f in BOUNDS}
    parts = []

    rows = [[c] + [f"{median_of(results, c, f, 'ratio'):.2f}" for f in BOUNDS] for c in present]
    rows.append(["series coded"] + [f"{coded[f]} of {total}" for f in BOUNDS])
    parts.append("## Median compression ratio\n\n" + table(rows, ["codec"] + [pct(f) for f in BOUNDS]))
    refusals = [f"{pct(f)}: {', '.join(refused[f])}" for f in BOUNDS if refused[f]]
    if refusals:
        parts.append("Left out, refused by the bounded encoder (a first sample that binary32 cannot "
                     "hold within e): " + "; ".join(refusals) + ".")

    rows = [[c] + [f"{median_of(results, c, f, 'encode_msps'):.2f}" for f in BOUNDS]
            + [f"{median_of(results, c, f, 'decode_msps'):.1f}" for f in BOUNDS] for c in present]
    parts.append("## Median speed through Python, million samples per second\n\n" + table(
        rows, ["codec"] + [f"encode {pct(f)}" for f in BOUNDS] + [f"decode {pct(f)}" for f in BOUNDS]))

    peers = [c for c in present if c not in OURS]
    by_key = {(r.series, r.fraction, r.codec): r for r in results}
    rows = []
    for ours in (c for c in OURS if c in present):
        for f in BOUNDS:
            row = [f"{ours}, {pct(f)}"]
            for peer in peers:
                pairs = [(r, by_key.get((r.series, f, peer))) for r in results
                         if r.codec == ours and r.fraction == f]
                pairs = [(a, b) for a, b in pairs if b is not None]
                row.append(f"{sum(a.nbytes < b.nbytes for a, b in pairs)}/{len(pairs)}")
            rows.append(row)
    parts.append("## Series where this codec's packets are smaller than the peer's output\n\n"
                 + table(rows, ["encoder, bound"] + peers))

    rows = []
    for c in present:
        row = [c]
        for f in BOUNDS:
            rs = [r for r in results if r.codec == c and r.fraction == f]
            worst = max((r.max_error / r.bound for r in rs), default=float("nan"))
            bad = sum(r.violates for r in rs)
            row.append(f"{worst:.3f} ({bad} over)" if c not in LOSSLESS else
                       ("exact" if bad == 0 else f"{bad} not exact"))
        rows.append(row)
    parts.append("## Largest error reached, as a fraction of e (series beyond e)\n\n"
                 + table(rows, ["codec"] + [pct(f) for f in BOUNDS]))
    violations = [r for r in results if r.violates]
    if violations:
        parts.append("Beyond the bound:\n\n" + table(
            [[r.series, pct(r.fraction), r.codec, f"{r.bound:.6g}", f"{r.max_error:.6g}"] for r in violations],
            ["series", "bound", "codec", "e", "largest error"]))

    for f in BOUNDS:
        series = list(dict.fromkeys(r.series for r in results if r.fraction == f))
        rows = [[s, str(by_key[(s, f, present[0])].samples)]
                + [f"{by_key[(s, f, c)].ratio:.2f}" if (s, f, c) in by_key else "-" for c in present]
                for s in series]
        parts.append(f"## Ratio per series at {pct(f)} of range\n\n" + table(rows, ["series", "samples"] + present))
    return "\n\n".join(parts)


COLOURS = {"orb_iot fast": "#8fbbe0", "orb_iot thorough": "#1f5fa8", "sz3": "#d95f02",
           "zfpy": "#e6ab02", "pcodec": "#7a9a5a", "zstd": "#a0a0a0"}


def plot(results: list[Result], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    present = [c for c in CODECS if any(r.codec == c for r in results)]
    fig = plt.figure(figsize=(15, 10.5))
    grid = fig.add_gridspec(2, 2, height_ratios=(1.15, 1), hspace=0.32, wspace=0.22)

    # Distribution of the ratio over the series, per bound and codec.
    ax = fig.add_subplot(grid[0, :])
    width = 0.8 / len(present)
    for i, codec in enumerate(present):
        data = [[r.ratio for r in results if r.codec == codec and r.fraction == f] for f in BOUNDS]
        pos = [b + (i - (len(present) - 1) / 2) * width for b in range(len(BOUNDS))]
        box = ax.boxplot(data, positions=pos, widths=width * 0.85, patch_artist=True, whis=(5, 95),
                         showfliers=False, medianprops=dict(color="black"))
        for patch in box["boxes"]:
            patch.set_facecolor(COLOURS[codec])
        # The medians as a row of figures along the bottom, under their boxes.
        for p, d in zip(pos, data):
            if d:
                ax.text(p, 0.03, f"{statistics.median(d):.1f}", transform=ax.get_xaxis_transform(),
                        ha="center", va="bottom", fontsize=8.5, color=COLOURS[codec] if i else "#4a7fb0",
                        fontweight="bold")
    ax.set_yscale("log")
    ax.set_ylim(bottom=0.25)
    ax.set_xlim(-0.75, len(BOUNDS) - 0.5)
    ax.text(-0.43, 0.03, "median", transform=ax.get_xaxis_transform(), ha="right", va="bottom", fontsize=8.5)
    ax.set_xticks(range(len(BOUNDS)), [f"e = {pct(f)} of range" for f in BOUNDS])
    ax.set_ylabel("compression ratio (8 n / bytes)")
    ax.set_title("Ratio over the series at each bound (box: quartiles and median, whiskers: 5th to 95th "
                 "percentile); pcodec and zstd are lossless")
    ax.legend(handles=[plt.Rectangle((0, 0), 1, 1, color=COLOURS[c]) for c in present], labels=present,
              loc="upper left", fontsize=9, ncol=len(present))
    ax.grid(axis="y", which="both", alpha=0.3)

    # This codec's thorough level against SZ3, series by series.
    ax = fig.add_subplot(grid[1, 0])
    by_key = {(r.series, r.fraction, r.codec): r for r in results}
    for f, marker, colour in zip(BOUNDS, "o^s", ("#66a61e", "#1f5fa8", "#e7298a")):
        pairs = [(by_key[(r.series, f, "sz3")].ratio, r.ratio) for r in results
                 if r.codec == "orb_iot thorough" and r.fraction == f and (r.series, f, "sz3") in by_key]
        if pairs:
            xs, ys = zip(*pairs)
            ax.scatter(xs, ys, s=18, marker=marker, color=colour, alpha=0.75, label=f"e = {pct(f)}")
    lo, hi = ax.get_xlim()[0], ax.get_xlim()[1]
    lo, hi = min(lo, ax.get_ylim()[0]), max(hi, ax.get_ylim()[1])
    ax.plot([lo, hi], [lo, hi], color="grey", lw=1, ls="--", label="equal size")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("SZ3 ratio")
    ax.set_ylabel("orb_iot thorough ratio")
    ax.set_title("Per series: above the line, this codec is smaller")
    ax.legend(fontsize=9)
    ax.grid(which="both", alpha=0.3)

    # Speeds at 1 %.
    ax = fig.add_subplot(grid[1, 1])
    f = 0.01
    pos = np.arange(len(present))
    enc = [median_of(results, c, f, "encode_msps") for c in present]
    dec = [median_of(results, c, f, "decode_msps") for c in present]
    def figure(v: float) -> str:
        return f"{v:.0f}" if v >= 10 else f"{v:.2g}"

    for shift, values, label, colour in ((-0.2, enc, "encode", "#1f5fa8"), (0.2, dec, "decode", "#d95f02")):
        bars = ax.bar(pos + shift, values, 0.4, label=label, color=colour)
        ax.bar_label(bars, labels=[figure(v) for v in values], fontsize=8.5)
    ax.set_xticks(pos, [c.replace("orb_iot ", "orb_iot\n") for c in present])
    ax.set_yscale("log")
    ax.set_ylim(top=max(enc + dec) * 5)  # room for the legend above the bars
    ax.set_ylabel("million samples per second (median over series)")
    ax.set_title("Speed of the whole Python call, e = 1 % of range")
    ax.legend(fontsize=9, ncol=2, loc="upper center")
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.savefig(path, dpi=100, bbox_inches="tight")


def shown(path: Path) -> str:
    """A directory as the tables name it: relative to the checkout when it
    can be, so that results do not carry one machine's paths."""
    return os.path.relpath(path.resolve(), ROOT)


def main() -> int:
    args = parse_args(__doc__)

    all_codecs = codecs()
    files = sorted(args.sensors.glob("*.txt"))
    refused: dict[float, list[str]] = {f: [] for f in BOUNDS}
    results: list[Result] = []
    start = time.perf_counter()
    for i, path in enumerate(files, 1):
        print(f"[{i}/{len(files)}] {path.stem}", file=sys.stderr)
        results += measure_series(path, all_codecs, args.runs, refused)
    if not results:
        print("no series measured", file=sys.stderr)
        return 1
    summary = summarise(results, refused, len(files))
    print(summary.split("\n\n## Ratio per series")[0])
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "bounded.md").write_text(
        "# Error-bounded encoding against peer codecs\n\n"
        f"The {len(files)} series of `{shown(args.sensors)}` at bounds e of 0.1 %, 1 % and 5 % of "
        "each series' range. Lossy codecs at that absolute bound (this codec: "
        "`orb_iot.encode_series(x, max_error=e, effort=...)`; SZ3: pysz, absolute error bound; zfpy: "
        "fixed accuracy, tolerance e); pcodec and zstd (level 3) lossless on the raw float64. Ratio: "
        "8 n / bytes. Speeds: medians of several runs of the whole "
        "Python call.\n\n" + summary + "\n")
    with open(args.out / "bounded.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(asdict(results[0])) + ["ratio"])
        writer.writeheader()
        for r in results:
            writer.writerow(asdict(r) | {"ratio": r.ratio})
    plot(results, args.out / "bounded.png")
    print(f"\nwrote {args.out / 'bounded.md'}, bounded.csv and bounded.png "
          f"in {time.perf_counter() - start:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
