"""Encodes every sensor series in a directory with the preset for its kind,
decodes the packet again and reports what the round trip cost and kept; then
encodes each series again with a guaranteed largest error of 1 % of its range
(``orb_iot.encode(x, max_error=e)``), and once more as a frame
(``orb_iot.compress(x, max_error_rel=0.01)``), which takes any scale.

    python examples/python/sensors_demo.py data/sensors

Series files hold one number per line; the kind is the first word of the file
name (temperature_..., gps_..., and so on).  The compression ratio comes from
the library's C function, which the extension module's shared object exports
alongside the Python ones.
"""

import ctypes
import sys
from pathlib import Path

import numpy as np

import orb_iot
from orb_iot import _orb_iot_native

PRESET_FOR_KIND = {
    "temperature": "temperature", "vibration": "vibration", "accelerometer": "accelerometer",
    "pressure": "pressure", "gps": "gps_track", "voltage": "voltage", "current": "current",
    "flow": "flow",
}


# The C functions are exported by the extension module's own shared object.
LIB = ctypes.CDLL(_orb_iot_native.__file__)
LIB.orb_iot_compression_ratio.restype = ctypes.c_float
LIB.orb_iot_compression_ratio.argtypes = [ctypes.c_uint32, ctypes.c_uint32]


def print_header(second_column):
    header = (f"{'series':<42} {second_column:>13} {'samples':>7} {'bytes':>6} {'ratio':>7} "
              f"{'max abs error':>14} {'RMSE':>12}")
    print(header)
    print("-" * len(header))


def print_row(stem, second, samples, decoded, nbytes, note=""):
    """One line: packet bytes, ratio (from the library's C function) and errors."""
    errors = decoded - samples
    ratio = LIB.orb_iot_compression_ratio(nbytes, len(samples))
    print(f"{stem:<42} {second:>13} {len(samples):>7} {nbytes:>6} {ratio:>7.2f} "
          f"{np.max(np.abs(errors)):>14.6g} {np.sqrt(np.mean(errors ** 2)):>12.6g}{note}")


def main(directory):
    files = sorted(Path(directory).glob("*.txt"))
    if not files:
        print(f"no series (*.txt) in {directory}", file=sys.stderr)
        return 1
    series = [(path.stem, np.array(path.read_text().split(), dtype=np.float64)) for path in files]
    print(f"orb_iot {orb_iot.backend_info()['backend']} backend, NumPy {np.__version__}")

    print_header("preset")
    for stem, samples in series:
        name = PRESET_FOR_KIND.get(stem.split("_", 1)[0], "generic")
        try:
            packet = orb_iot.encode_packet(samples, **orb_iot.PRESETS[name].as_dict())
        except RuntimeError as error:
            print(f"{stem:<42} {name:>13} {len(samples):>7} refused ({error})")
            continue
        print_row(stem, name, samples, orb_iot.decode_packet(packet), len(packet))

    print()
    print("Error-bounded: orb_iot.encode(x, max_error=e) with e = 1 % of the series' range")
    print_header("e")
    for stem, samples in series:
        bound = 0.01 * float(np.ptp(samples))
        try:
            packet = orb_iot.encode(samples, max_error=bound)
        except ValueError as error:
            # One packet cannot meet the bound; several shorter ones can,
            # unless no packet can start from the first sample (a binary32
            # too coarse for it): the frame below offsets the values first.
            try:
                packets = orb_iot.encode_series(samples, max_error=bound)
            except ValueError as refusal:
                print(f"{stem:<42} {bound:>13.3g} {len(samples):>7} refused ({refusal})")
                continue
            print_row(stem, f"{bound:.3g}", samples, orb_iot.decode_series(packets),
                      sum(len(p) for p in packets),
                      f"  in {len(packets)} packets (encode_series; one packet: "
                      f"{str(error).split(':')[0]})")
            continue
        print_row(stem, f"{bound:.3g}", samples, orb_iot.decode(packet), len(packet))

    print()
    print("Frames: orb_iot.compress(x, max_error_rel=0.01), any scale, NaN kept")
    print_header("e")
    for stem, samples in series:
        frame = orb_iot.compress(samples, max_error_rel=0.01)
        print_row(stem, f"{0.01 * float(np.ptp(samples)):.3g}", samples, orb_iot.decompress(frame), len(frame))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "data/sensors"))
