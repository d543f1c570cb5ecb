"""``python -m orb_iot``: the command line of :mod:`orb_iot.cli`."""

import sys

from orb_iot.cli import main

sys.exit(main(prog="python -m orb_iot"))
