"""Progress bars on a terminal, and the encoding of a long series piece by
piece under one, into the packets that one call would write."""

from __future__ import annotations

import sys
from typing import Callable, NoReturn, Optional

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

from orb_iot.api import inspect, MAX_SAMPLES
from orb_iot.cli.errors import UserError


def _progress_bar(total: int, unit: str, enabled: bool, *,
                  unit_scale: bool = False) -> tqdm[NoReturn]:
    """A bar on standard error with the rate and the time left, drawn only
    when standard error is a terminal: nothing reaches a pipe or a file.
    It disappears when the work is done, leaving the command's report."""
    return tqdm(total=total, unit=unit, unit_scale=unit_scale, file=sys.stderr, leave=False,
                dynamic_ncols=True, disable=not (enabled and sys.stderr.isatty()))


#: With a progress bar, series longer than this are encoded into packets
#: window by window (see _in_windows).
_WINDOW = 8 * MAX_SAMPLES


def _packets(samples: NDArray[np.float64],
             encode: Callable[[NDArray[np.float64]], list[bytes]], progress: bool,
             bound: Optional[float] = None) -> list[bytes]:
    """encode(samples), a series' packets; with ``progress``, on a terminal,
    a long series is encoded under a progress bar over its samples.
    ``bound``: encode's max_error, if it has one."""
    try:
        if progress and samples.size > _WINDOW:
            with _progress_bar(samples.size, " samples", True, unit_scale=True) as bar:
                if not bar.disable:
                    if bound is not None:
                        return _between_cuts(samples, encode, bar, bound)
                    return _in_windows(samples, encode, bar)
        return encode(samples)
    except (ValueError, TypeError) as error:
        raise UserError(str(error)) from None


def _in_windows(samples: NDArray[np.float64],
                encode: Callable[[NDArray[np.float64]], list[bytes]],
                bar: tqdm[NoReturn]) -> list[bytes]:
    """The packets that encode(samples) gives, found window by window.

    The series functions choose each packet from its first sample and the
    MAX_SAMPLES samples from there on (a packet holds no more), never from
    samples further on.  So of the packets of one window of the series,
    those that start at least MAX_SAMPLES before the window's end are the
    packets of the whole series, and the next window starts where the first
    of the others did.  That encodes less than MAX_SAMPLES samples of each
    window twice, an eighth more work at most, paid only for the bar.
    """
    packets: list[bytes] = []
    start = 0
    while start < samples.size:
        end = min(start + _WINDOW, samples.size)
        covered = 0
        for packet in encode(samples[start:end]):
            if end < samples.size and covered + MAX_SAMPLES > end - start:
                break
            packets.append(packet)
            covered += inspect(packet, verify=False).sample_count
        start += covered
        bar.update(covered)
    return packets


def _between_cuts(samples: NDArray[np.float64],
                  encode: Callable[[NDArray[np.float64]], list[bytes]],
                  bar: tqdm[NoReturn], bound: float) -> list[bytes]:
    """The packets that encode(samples) gives with max_error=bound, found
    stretch by stretch: encode_series cuts a series at the multiples of
    131070 (so of _WINDOW) whose sample a packet can start from, and the
    stretches between such cuts encode to the packets of the whole."""
    cuts = [0] + [m for m in range(_WINDOW, samples.size, _WINDOW)
                  if abs(float(np.float32(samples[m])) - float(samples[m])) <= bound]
    cuts.append(samples.size)
    packets: list[bytes] = []
    for start, end in zip(cuts, cuts[1:]):
        packets += encode(samples[start:end])
        bar.update(end - start)
    return packets
