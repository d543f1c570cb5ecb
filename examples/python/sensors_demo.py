"""Encodes every sensor series in a directory with the preset for its kind,
decodes the packet again and reports what the round trip cost and kept; then
encodes each series again with a guaranteed largest error of 1 % of its range
(``orb_iot.encode(x, max_error=e)``).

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


def main(directory):
    files = sorted(Path(directory).glob("*.txt"))
    if not files:
        print(f"no series (*.txt) in {directory}", file=sys.stderr)
        return 1
    print(f"orb_iot {orb_iot.backend_info()['backend']} backend, NumPy {np.__version__}")
    header = (f"{'series':<42} {'preset':<13} {'samples':>7} {'bytes':>6} {'ratio':>7} "
              f"{'max abs error':>14} {'RMSE':>12}")
    print(header)
    print("-" * len(header))
    for path in files:
        samples = np.array(path.read_text().split(), dtype=np.float64)
        name = PRESET_FOR_KIND.get(path.name.split("_", 1)[0], "generic")
        try:
            packet = orb_iot.encode_packet(samples, **orb_iot.PRESETS[name].as_dict())
        except RuntimeError as error:
            print(f"{path.stem:<42} {name:<13} {len(samples):>7} refused ({error})")
            continue
        decoded = orb_iot.decode_packet(packet)
        errors = decoded - samples
        ratio = LIB.orb_iot_compression_ratio(len(packet), len(samples))
        print(f"{path.stem:<42} {name:<13} {len(samples):>7} {len(packet):>6} {ratio:>7.2f} "
              f"{np.max(np.abs(errors)):>14.6g} {np.sqrt(np.mean(errors ** 2)):>12.6g}")

    print()
    print("Error-bounded: orb_iot.encode(x, max_error=e) with e = 1 % of the series' range")
    header = (f"{'series':<42} {'e':>10} {'samples':>7} {'bytes':>6} {'ratio':>7} "
              f"{'max abs error':>14} {'RMSE':>12}")
    print(header)
    print("-" * len(header))
    for path in files:
        samples = np.array(path.read_text().split(), dtype=np.float64)
        bound = 0.01 * float(np.ptp(samples))
        try:
            packet = orb_iot.encode(samples, max_error=bound)
        except ValueError as error:
            # One packet cannot meet the bound; several shorter ones can.
            packets = orb_iot.encode_series(samples, max_error=bound)
            errors = orb_iot.decode_series(packets) - samples
            size = sum(len(p) for p in packets)
            print(f"{path.stem:<42} {bound:>10.3g} {len(samples):>7} {size:>6} "
                  f"{8 * len(samples) / size:>7.2f} {np.max(np.abs(errors)):>14.6g} "
                  f"{np.sqrt(np.mean(errors ** 2)):>12.6g}  in {len(packets)} packets "
                  f"(encode_series; one packet: {str(error).split(':')[0]})")
            continue
        errors = orb_iot.decode(packet) - samples
        ratio = LIB.orb_iot_compression_ratio(len(packet), len(samples))
        print(f"{path.stem:<42} {bound:>10.3g} {len(samples):>7} {len(packet):>6} {ratio:>7.2f} "
              f"{np.max(np.abs(errors)):>14.6g} {np.sqrt(np.mean(errors ** 2)):>12.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "data/sensors"))
