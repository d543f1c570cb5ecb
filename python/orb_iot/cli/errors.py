"""The command line's one kind of expected failure."""

from __future__ import annotations




class UserError(Exception):
    """A problem with the user's files or arguments: a message, not a traceback."""
