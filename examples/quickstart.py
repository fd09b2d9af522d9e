"""A first look at korvanedb."""
import korvanedb

print("korvanedb exposes:", ", ".join(n for n in dir(korvanedb) if not n.startswith("_")))
