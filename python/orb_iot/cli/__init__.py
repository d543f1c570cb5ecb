"""The ``orb-iot`` command line: encode, decode, inspect and evaluate.

Run it as ``orb-iot`` or ``python -m orb_iot``; ``orb-iot COMMAND --help``
describes each command.

Series files
    A series is read from, and written to, one of three forms, chosen by the
    file name:

    * ``.npy``: a NumPy array file of real numbers, one-dimensional (or
      two-dimensional with ``--column`` picking a column);
    * ``.csv``, or any file when ``--column`` is given: one column of a
      comma-separated file, named by its header or given as a 0-based index
      (default: the first column); a first row that is not a number there is
      taken as the header;
    * anything else: plain text, one number per line; blank lines are skipped.

    ``--format npy|csv|text`` names the form instead of the file name.  Every
    sample must be a finite number: NaN, infinities, empty cells and text are
    reported with the file and line, and nothing is encoded.

    ``decode`` writes the forms it reads: ``.npy``, ``.csv``, and plain text
    for ``.txt``, ``.dat`` and names without an extension.  Other names are
    refused unless ``--format`` names the form, so that ``out.npz`` never
    holds text.  ``encode`` does not write a packet under a series file's
    name (``.npy``, ``.csv``, ``.txt``, ``.dat``).

Tables and arrays
    ``encode TABLE -o NAME.zarr`` takes a CSV (with a header) or Parquet
    table and writes a Zarr store of format 3 with one array per column:
    the numeric columns (all, or those ``--columns`` names) coded within the
    bound, the others carried exactly with Zarr's own codecs; ``decode
    NAME.zarr -o TABLE`` gives the table back (see
    :mod:`orb_iot.cli.table_files`).  A ``.npy`` array of two or more
    dimensions is encoded whole, as one frame.

Standard input and output, and safe writes
    ``-`` is standard input as an input and standard output as an output, in
    every command (a series on standard input is plain text unless
    ``--column`` or ``--format`` says otherwise).  Binary output (packets,
    ``.npy``, images) is never written to a terminal.  An output that is one
    of the inputs (by name, or through a link) is refused before anything is
    read.  A regular file is written whole to a new file beside it, which
    then replaces it in one rename: a write that fails halfway leaves the old
    file as it was.  Devices and pipes (``/dev/null``) are written directly.

What encode keeps
    ``encode`` keeps every decoded sample within a bound: ``--max-error``,
    or 1 % of the series' range when the command line names neither a bound
    nor a preset nor single settings.  A preset (``--preset``) or single
    settings (``--step``, ``--threshold``, ...) encode with a preset's
    settings instead, which were made for one scale of readings and bound
    nothing: encode then warns when the largest error passes 5 % of the
    range.  ``evaluate`` compares, by default, all nine presets with that
    default bound.

Packet files, containers and frames
    Within a bound, a series that fits one packet (up to 65535 samples,
    and as many run tokens as one packet holds) is written as the bare
    packet, the bytes any packet decoder reads; any other series is written
    as one frame (``ORBF``), which holds a whole array of any length within
    the bound (see :mod:`orb_iot.frames` and ``docs/frame-format.md``).
    With a preset, or with ``--mode`` or ``--preset-id``, a series that needs
    several packets is written as a container of them (``ORBS``; its
    layout is in :mod:`orb_iot.container`, which reads and writes it).  The
    packets are consecutive stretches of the series, each starting from a
    real sample, so decoding them in order and joining the samples gives the
    whole series back.  A packet starts with the bytes ``RO`` or ``SO``, so
    the magics tell the kinds of file apart; ``decode`` and ``inspect`` read
    all three.  Versions of the package before frames cannot read frame
    files.

Error-bounded encoding
    ``--max-error E`` bounds the error of every decoded sample: E is a
    number (0 stores the series losslessly, in a frame) or a share of the
    series' range, such as ``1%``.  ``--effort thorough`` searches wider for
    smaller output (default ``fast``).  With it, only ``--mode`` (0: the
    byte layout; 1 or 2: the bit layouts) and ``--preset-id`` may be given
    among the settings; they keep the series in packets.  ``evaluate``
    reports the bytes that ``encode`` writes with the same options.

Plots
    ``evaluate --plot FILE.png`` draws each input with its decodings and
    their errors against the bound (see :mod:`orb_iot.plotting`); with
    several inputs, one file each, ``FILE-<input's name>.png``.

Progress
    On a terminal, ``evaluate`` draws a progress bar over its encodings and
    ``encode`` one over the samples of a long series (a frame's blocks as
    they are coded, or the packets of a long series), with the rate and the time left (tqdm, on stderr; ``--no-progress``
    turns it off).  Nothing is drawn on a pipe or into a file.

Exit status
    0 on success; 1 when a file is missing, unreadable or cannot be written,
    holds something other than finite numbers, a packet is malformed, an
    output is refused, or a setting cannot be used or met, with a one-line
    message on stderr; 2 for a wrong command line.
"""

from __future__ import annotations

from typing import Optional, Sequence

# Re-exported: the container's functions were first offered here.
from orb_iot.container import CONTAINER_MAGIC, is_container, pack_container, unpack_container

__all__ = ["main", "pack_container", "unpack_container", "is_container", "CONTAINER_MAGIC"]


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Run the command line; returns the exit status."""
    # Imported here, not with the package: its modules import the package
    # first, and the codec's users who only want the container do not load
    # the commands.
    from orb_iot.cli.app import main as run

    return run(argv, prog)
