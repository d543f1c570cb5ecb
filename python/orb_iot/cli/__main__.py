"""``python -m orb_iot.cli``: the command line, as ``orb-iot``."""

import sys

from orb_iot.cli import main

sys.exit(main())
