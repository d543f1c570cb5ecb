"""HDF5 datasets whose chunks are frames, through h5py.

::

    import h5py
    from orb_iot.hdf5 import OrbIot

    with h5py.File("run.h5", "w") as f:
        f.create_dataset("v", data=series, chunks=(4096,), **OrbIot(max_error=0.01))

The filter is the HDF5 plugin ``liborb_iot_h5.so`` that the package carries
in :data:`PLUGIN_DIR`: each chunk is stored as one frame (see
:func:`orb_iot.compress`).  Its filter id, :data:`FILTER_ID` (437), comes
from the range 256-511 that HDF5 sets aside for testing and for filters not
registered with The HDF Group.  Its parameters travel in the filter's client
data; :func:`client_data` gives the five words a caller sets, and the plugin
appends the element type and the chunk shape when the dataset is created
(the layout is in ``plugins/hdf5/orb_iot_h5.h`` and ``docs/hdf5-filter.md``).

h5py carries an HDF5 library of its own; importing this module hands it
the filter (:func:`register`), so that ``import orb_iot.hdf5`` is all a
program that reads such a file needs.  Without h5py, or in a build without
the plugin, the import registers nothing and :func:`register` says why.
Other HDF5 programs (h5dump, h5repack, C programs, netCDF-C 4.8 or later)
find the plugin with ``HDF5_PLUGIN_PATH`` set to :data:`PLUGIN_DIR`.
"""

from __future__ import annotations

import ctypes
import struct
import threading
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any, Optional

from .bounded import Effort, _check_effort
from .frames import _bound

__all__ = ["FILTER_ID", "PLUGIN_DIR", "PLUGIN_PATH", "OrbIot", "client_data", "register"]

#: The filter's id, from HDF5's range for testing (256-511).
FILTER_ID = 437
#: The layout version of the client data (its first word).
CLIENT_DATA_VERSION = 1
#: The directory that holds the plugin and nothing else: HDF5_PLUGIN_PATH.
PLUGIN_DIR = Path(__file__).resolve().parent / "hdf5_plugin"
PLUGIN_PATH = PLUGIN_DIR / "liborb_iot_h5.so"

_registered: Optional[ctypes.CDLL] = None  # the plugin, loaded for good once registered
_register_lock = threading.Lock()


def client_data(*, max_error: Optional[float] = None, max_error_rel: Optional[float] = None,
                effort: Effort = "fast") -> tuple[int, int, int, int, int]:
    """The five client-data words a caller gives the filter.

    Give exactly one bound: ``max_error``, absolute (0: lossless), or
    ``max_error_rel``, a fraction of each chunk's range (its largest minus
    its smallest finite value).  The words are the layout version (1), the
    bound kind (0 absolute, 1 relative), the bound's binary64 bits (low word,
    then high word) and the effort (0 fast, 1 thorough).
    """
    if (max_error is None) == (max_error_rel is None):
        raise TypeError("the HDF5 filter needs exactly one of max_error and max_error_rel")
    relative = max_error_rel is not None
    bound = _bound("max_error_rel", max_error_rel) if relative else _bound("max_error", max_error)
    low, high = struct.unpack("<II", struct.pack("<d", bound))
    return (CLIENT_DATA_VERSION, int(relative), low, high, _check_effort(effort))


def register() -> None:
    """Registers the filter with h5py's HDF5 library; later calls do nothing.

    Raises ``ImportError`` without h5py, and ``RuntimeError`` when this
    build of the package carries no plugin (it was built without HDF5's
    headers).
    """
    global _registered
    try:
        import h5py
    except ImportError:
        raise ImportError("orb_iot.hdf5 needs h5py: pip install h5py") from None
    with _register_lock:
        if _registered is not None:
            return
        if not PLUGIN_PATH.is_file():
            raise RuntimeError(f"this build of orb_iot has no HDF5 plugin ({PLUGIN_PATH} is "
                               "missing: it was built without HDF5's headers)")
        plugin = ctypes.CDLL(str(PLUGIN_PATH))
        plugin_info = plugin.H5PLget_plugin_info
        plugin_info.restype = ctypes.c_void_p
        plugin_info.argtypes = []
        if not h5py.h5z.register_filter(plugin_info()):
            raise RuntimeError("h5py's HDF5 library refused to register the orb_iot filter")
        # So that h5py also takes an OrbIot as compression=OrbIot(...).
        h5py.filters.FilterRefBase.register(OrbIot)
        _registered = plugin


class OrbIot(Mapping[str, Any]):
    """The filter's arguments to h5py's ``create_dataset``.

    ``**OrbIot(max_error=0.01)`` gives ``compression`` (the filter id) and
    ``compression_opts`` (:func:`client_data`); ``compression=OrbIot(...)``
    works too.  The arguments are those of :func:`client_data`.  Creating one
    registers the filter with h5py (:func:`register`).

    Every finite value reads back within the bound (float32 after rounding
    to float32, integers rounded to the nearest integer), NaN and infinities
    bit for bit.  Datasets of float64, float32 and integers of 8 to 64 bits
    in the host's byte order take the filter; others are refused when the
    dataset is created.
    """

    filter_id = FILTER_ID

    def __init__(self, *, max_error: Optional[float] = None, max_error_rel: Optional[float] = None,
                 effort: Effort = "fast") -> None:
        self.filter_options = client_data(max_error=max_error, max_error_rel=max_error_rel,
                                          effort=effort)
        register()

    def _kwargs(self) -> dict[str, Any]:
        return {"compression": self.filter_id, "compression_opts": self.filter_options}

    def __getitem__(self, key: str) -> Any:
        return self._kwargs()[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._kwargs())

    def __len__(self) -> int:
        return 2

    def __hash__(self) -> int:
        return hash((self.filter_id, self.filter_options))

    def __repr__(self) -> str:
        return f"OrbIot(compression={self.filter_id}, compression_opts={self.filter_options})"


# Registered on import, as HDF5 filter packages for h5py do: reading a file
# then needs no call of ours.  What cannot be registered (no h5py, a build
# without the plugin) leaves client_data usable and register() to explain.
try:
    register()
except (ImportError, RuntimeError, OSError):
    pass
