"""Termination signals (SIGTERM, SIGHUP) end a command through its cleanup
paths, as Ctrl-C does."""

from __future__ import annotations

import contextlib
import signal
from typing import Any


class _Stopped(BaseException):
    """A termination signal, raised where the program is so that every
    cleanup on the way out runs (a half-written output's temporary file is
    removed) as it does for Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum: int, frame: Any) -> None:
    raise _Stopped(signum)


@contextlib.contextmanager
def _stopping_cleanly() -> Any:
    """SIGTERM (what timeout, service managers and container stops send) and
    SIGHUP end the command through its cleanup paths; the handlers before
    are restored after, for callers of main() in a longer-lived program."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    wanted = [s for s in ("SIGTERM", "SIGHUP") if hasattr(signal, s)]
    before = {name: signal.signal(getattr(signal, name), _stop) for name in wanted}
    try:
        yield
    finally:
        for name, handler in before.items():
            signal.signal(getattr(signal, name), handler)
