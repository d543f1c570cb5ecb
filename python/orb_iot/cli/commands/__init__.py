"""The command line's commands, one module each: ``encode``, ``decode``,
``inspect`` and ``evaluate``."""
