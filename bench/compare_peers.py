"""Compare this codec with the codecs a user would otherwise pick, on real
sensor series, in one run: size, largest absolute error, encode and decode
speed.

Each series is encoded with the preset that matches its kind; the lossy
peers then get the largest absolute error this codec reached on that series
as their error bound, so that sizes compare at equal error.  Lossless peers
run on the raw float64 bytes.  Speeds are medians over several runs of the
whole Python call.

    python bench/compare_peers.py [--sensors DIR] [--runs N] [--out DIR]

Writes DIR/compare.md (tables) and DIR/compare.png (ratio against error;
speeds as bars).  bench/run_compare.sh sets up the environment and runs it.
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

import orb_iot

ROOT = Path(__file__).resolve().parent.parent

PRESET_BY_KIND = {
    "temperature": "temperature",
    "vibration": "vibration",
    "accelerometer": "accelerometer",
    "pressure": "pressure",
    "gps": "gps_track",
    "voltage": "voltage",
    "current": "current",
    "flow": "flow",
}

# The settings of each preset, as the C preset functions return them.
_COMMON = dict(mode=1, adaptive=True, thr_min=0.001, thr_max=1.0, alpha=0.95, k=0.15)
PRESETS = {
    "temperature": dict(_COMMON, preset_id=0, threshold=0.05, step=0.0, bands=(1.0, 2.0, 4.0)),
    "vibration": dict(_COMMON, preset_id=1, threshold=0.02, step=0.01, bands=(1.0, 4.0, 16.0)),
    "accelerometer": dict(_COMMON, preset_id=2, threshold=0.03, step=0.01, bands=(1.0, 4.0, 16.0)),
    "pressure": dict(_COMMON, preset_id=3, threshold=0.01, step=0.1, bands=(1.0, 2.0, 8.0)),
    "gps_track": dict(_COMMON, preset_id=4, threshold=0.001, step=0.0, bands=(1.0, 4.0, 16.0)),
    "voltage": dict(_COMMON, preset_id=5, threshold=0.02, step=0.01, bands=(1.0, 4.0, 16.0)),
    "current": dict(_COMMON, preset_id=6, threshold=0.02, step=0.01, bands=(1.0, 4.0, 16.0)),
    "flow": dict(_COMMON, preset_id=7, threshold=0.05, step=0.0, bands=(1.0, 2.0, 8.0)),
    "generic": dict(_COMMON, preset_id=8, threshold=0.05, step=0.0, bands=(1.0, 4.0, 16.0)),
}

OURS = "orb_iot"


@dataclass
class Result:
    series: str
    codec: str
    samples: int
    nbytes: int
    max_error: float
    encode_msps: float
    decode_msps: float

    @property
    def ratio(self) -> float:
        return self.samples * 8 / self.nbytes if self.nbytes else float("nan")


def default_sensor_dir() -> Path:
    """The full shared collection when it is present, else the selection
    shipped in data/sensors."""
    shared = ROOT.parent / "shared" / "data" / "sensors"
    return shared if shared.is_dir() else ROOT / "data" / "sensors"


def parse_args(doc: str) -> argparse.Namespace:
    """The options both comparisons take: --sensors DIR, --runs N, --out DIR."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--sensors", type=Path, default=default_sensor_dir())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    return parser.parse_args()


def timed(fn: Callable[[], object], runs: int) -> tuple[object, float]:
    """Median seconds per call of fn over `runs` runs of enough calls to last
    about 2 ms each; returns fn's last result too."""
    result = fn()
    start = time.perf_counter()
    result = fn()
    once = max(time.perf_counter() - start, 1e-7)
    reps = max(1, int(0.002 / once))
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(reps):
            result = fn()
        times.append((time.perf_counter() - start) / reps)
    return result, statistics.median(times)


def peer_codecs(bound: float) -> dict[str, tuple[Callable, Callable]]:
    """(encode, decode) pairs; decode gets the encoded object and the input."""
    peers: dict[str, tuple[Callable, Callable]] = {}
    try:
        import zfpy

        if bound > 0:
            peers["zfpy"] = (lambda x: zfpy.compress_numpy(x, tolerance=bound),
                             lambda c, x: zfpy.decompress_numpy(c))
        else:
            peers["zfpy"] = (lambda x: zfpy.compress_numpy(x), lambda c, x: zfpy.decompress_numpy(c))
    except ImportError:
        pass
    try:
        import pysz

        def sz_encode(x: np.ndarray):
            cfg = pysz.szConfig()
            cfg.errorBoundMode = pysz.szErrorBoundMode.ABS
            cfg.absErrorBound = bound
            return pysz.sz.compress(x, cfg)[0]

        peers["sz3"] = (sz_encode, lambda c, x: pysz.sz.decompress(c, np.float64, x.shape)[0])
    except ImportError:
        pass
    try:
        import fpzip

        peers["fpzip"] = (lambda x: fpzip.compress(x), lambda c, x: fpzip.decompress(c).reshape(-1))
    except ImportError:
        pass
    try:
        from pcodec import ChunkConfig, standalone

        config = ChunkConfig()
        peers["pcodec"] = (lambda x: standalone.simple_compress(x, config),
                           lambda c, x: standalone.simple_decompress(c))
    except ImportError:
        pass
    try:
        import zstandard

        cctx, dctx = zstandard.ZstdCompressor(level=3), zstandard.ZstdDecompressor()
        peers["zstd"] = (lambda x: cctx.compress(x.tobytes()),
                         lambda c, x: np.frombuffer(dctx.decompress(c), dtype=np.float64))
    except ImportError:
        pass
    try:
        import lz4.frame

        peers["lz4"] = (lambda x: lz4.frame.compress(x.tobytes()),
                        lambda c, x: np.frombuffer(lz4.frame.decompress(c), dtype=np.float64))
    except ImportError:
        pass
    try:
        import blosc2

        peers["blosc2"] = (lambda x: blosc2.compress2(x, typesize=8),
                           lambda c, x: np.frombuffer(blosc2.decompress2(c), dtype=np.float64))
    except ImportError:
        pass
    return peers


def measure_series(path: Path, runs: int) -> list[Result]:
    x = np.loadtxt(path, dtype=np.float64, ndmin=1)
    name = path.stem
    preset = PRESET_BY_KIND.get(name.split("_", 1)[0], "generic")
    settings = PRESETS[preset]
    try:
        packet, t_enc = timed(lambda: orb_iot.encode_packet(x, **settings), runs)
    except RuntimeError:
        print(f"  {name}: refused by encode_packet (more than 8192 tokens); skipped", file=sys.stderr)
        return []
    y, t_dec = timed(lambda: orb_iot.decode_packet(packet), runs)
    err = float(np.max(np.abs(y - x)))
    results = [Result(name, OURS, x.size, len(packet), err, x.size / t_enc / 1e6, x.size / t_dec / 1e6)]
    for codec, (enc, dec) in peer_codecs(err).items():
        try:
            blob, te = timed(lambda: enc(x), runs)
            z, td = timed(lambda: dec(blob, x), runs)
            nbytes = blob.nbytes if isinstance(blob, np.ndarray) else len(blob)
            e = float(np.max(np.abs(np.asarray(z, dtype=np.float64).reshape(-1) - x)))
            results.append(Result(name, codec, x.size, nbytes, e, x.size / te / 1e6, x.size / td / 1e6))
        except Exception as exc:  # a peer that cannot handle a series is reported, not fatal
            print(f"  {name}: {codec} failed: {exc}", file=sys.stderr)
    return results


def table(rows: list[list[str]], header: list[str]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def fmt(r: Result) -> list[str]:
    return [r.codec, str(r.nbytes), f"{r.ratio:.2f}", f"{r.max_error:.3g}",
            f"{r.encode_msps:.1f}", f"{r.decode_msps:.1f}"]


def summarise(results: list[Result]) -> tuple[str, str]:
    header = ["codec", "bytes", "ratio", "max abs error", "encode MS/s", "decode MS/s"]
    per_series = []
    by_series: dict[str, list[Result]] = {}
    for r in results:
        by_series.setdefault(r.series, []).append(r)
    for series, rs in by_series.items():
        per_series.append(f"### {series} ({rs[0].samples} samples)\n\n" + table([fmt(r) for r in rs], header))

    codecs = list(dict.fromkeys(r.codec for r in results))
    ours = {r.series: r for r in results if r.codec == OURS}
    overall = []
    for codec in codecs:
        rs = [r for r in results if r.codec == codec]
        row = [codec, str(len(rs)),
               f"{sum(r.nbytes for r in rs)}",
               f"{statistics.median(r.ratio for r in rs):.2f}",
               f"{statistics.median(r.encode_msps for r in rs):.1f}",
               f"{statistics.median(r.decode_msps for r in rs):.1f}"]
        if codec == OURS:
            row += ["-", "-"]
        else:
            enc = [ours[r.series].encode_msps / r.encode_msps for r in rs]
            dec = [ours[r.series].decode_msps / r.decode_msps for r in rs]
            row += [f"{statistics.median(enc):.1f}x (faster on {sum(v > 1 for v in enc)}/{len(enc)})",
                    f"{statistics.median(dec):.1f}x (faster on {sum(v > 1 for v in dec)}/{len(dec)})"]
        overall.append(row)
    overall_md = table(overall, ["codec", "series", "total bytes", "median ratio", "median encode MS/s",
                                 "median decode MS/s", "our encode speed / theirs", "our decode speed / theirs"])
    return overall_md, "\n\n".join(per_series)


def plot(results: list[Result], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    codecs = list(dict.fromkeys(r.codec for r in results))
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5.5))
    for codec in codecs:
        rs = [r for r in results if r.codec == codec]
        ax1.scatter([max(r.max_error, 1e-16) for r in rs], [r.ratio for r in rs], label=codec, s=14,
                    marker="*" if codec == OURS else "o")
    ax1.set_xscale("log")
    ax1.set_yscale("log")
    ax1.set_xlabel("largest absolute error")
    ax1.set_ylabel("compression ratio")
    ax1.set_title("Ratio against error, per series")
    ax1.legend(fontsize=8)
    med_enc = [statistics.median(r.encode_msps for r in results if r.codec == c) for c in codecs]
    med_dec = [statistics.median(r.decode_msps for r in results if r.codec == c) for c in codecs]
    pos = np.arange(len(codecs))
    ax2.bar(pos - 0.2, med_enc, 0.4, label="encode")
    ax2.bar(pos + 0.2, med_dec, 0.4, label="decode")
    ax2.set_xticks(pos, codecs, rotation=30)
    ax2.set_yscale("log")
    ax2.set_ylabel("million samples per second (median)")
    ax2.set_title("Speed through Python, median over series")
    ax2.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> int:
    args = parse_args(__doc__)

    files = sorted(args.sensors.glob("*.txt"))
    results: list[Result] = []
    for i, path in enumerate(files, 1):
        print(f"[{i}/{len(files)}] {path.stem}", file=sys.stderr)
        results += measure_series(path, args.runs)
    if not results:
        print("no series measured", file=sys.stderr)
        return 1
    overall, per_series = summarise(results)
    print("## Overall\n\n" + overall + "\n")
    print("## Per series\n\n" + per_series)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "compare.md").write_text(
        "# Comparison with peer codecs\n\n"
        "Lossy peers use, per series, the largest absolute error this codec reached as their bound; "
        "lossless peers code the raw float64 bytes. Speeds are medians of several runs of the whole "
        "Python call, in million samples per second.\n\n## Overall\n\n" + overall +
        "\n\n## Per series\n\n" + per_series + "\n")
    plot(results, args.out / "compare.png")
    print(f"\nwrote {args.out / 'compare.md'} and {args.out / 'compare.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
