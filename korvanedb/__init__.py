"""korvanedb: an embedded memory store for conversational agents."""
from _korvanedb_native import *  # noqa: F401,F403
