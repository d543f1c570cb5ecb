"""What the Python layer's modules share: packet limits, NumPy, argument checks.

The package imports without NumPy (only the native layer's
``backend_info`` works then), so ``np`` is None here when NumPy is
missing, and every function that takes or returns arrays calls
:func:`_require_numpy` first.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray
else:
    # The package imports without NumPy (only its native layer's
    # backend_info works then); everything here that takes or returns
    # arrays needs it and says so.
    try:
        import numpy as np
    except ImportError:
        np = None

# Limits of one packet.
MAX_SAMPLES = 65535
MAX_TOKENS = 8192
MIN_PACKET_SIZE = 14
# The step is stored as an unsigned 16-bit count of these units.
STEP_UNITS_PER_ONE = 10000
MAX_STEP_UNITS = 65535

FLOAT32_MAX = 3.4028234663852886e38  # the largest finite 32-bit float

BytesLike = Union[bytes, bytearray, memoryview]


def _require_numpy() -> None:
    if np is None:
        raise ImportError("orb_iot needs NumPy to encode and decode series: pip install numpy")


def _real(name: str, value: Any) -> float:
    # Complex numbers (NumPy's included) would convert by dropping their
    # imaginary part, strings by parsing: neither is a number we mean.
    if isinstance(value, (str, bytes)) or (
        isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real)
    ):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    try:
        result = float(value)
    except TypeError:
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None
    if math.isnan(result):
        raise ValueError(f"{name} must not be NaN")
    return result


def _byte(name: str, value: Any, top: int) -> int:
    try:
        result = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= result <= top:
        raise ValueError(f"{name} must be between 0 and {top}, got {result}")
    return result


def _sample_array(samples: ArrayLike) -> NDArray[Any]:
    """A non-empty 1-D array of real numbers, as given where it is one."""
    _require_numpy()
    array = np.asarray(samples)
    kind = array.dtype.kind
    if kind == "O":
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"samples must be real numbers: {error}") from None
    elif kind not in "biuf":
        raise TypeError(f"samples must be real numbers, got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"samples must be one-dimensional, got {array.ndim} dimensions")
    if array.size == 0:
        raise ValueError("samples is empty: a packet holds at least one sample")
    return array


def _check_workers(workers: Any) -> int:
    """The ``workers=`` argument: a non-negative integer (0: one per core)."""
    try:
        count = operator.index(workers)
    except TypeError:
        raise TypeError(f"workers must be an integer, not {type(workers).__name__}") from None
    if count < 0:
        raise ValueError(f"workers must be 0 (one per core) or a positive integer, got {count}")
    return count


def _units_step(units: int) -> float:
    # The decoder divides the stored count by 10000.0; dividing the same way
    # here gives the very double it will use.
    return units / float(STEP_UNITS_PER_ONE)


def _check_packet_length(x: NDArray[np.float64]) -> None:
    if x.size > MAX_SAMPLES:
        raise ValueError(
            f"a packet holds at most {MAX_SAMPLES} samples, got {x.size}; "
            "use encode_series to split longer series"
        )


def memory_limit() -> int:
    """Bytes of decoded values a reader accepts by default: half the
    machine's physical memory (4 GiB where the system does not say).

    A frame of a few dozen bytes may honestly declare billions of elements
    (one constant, or a run of NaN), so readers that are not told a chunk's
    size check the declared size against this before allocating anything.
    """
    import os

    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        total = 0
    return total // 2 if total > 0 else 4 << 30
