"""Quickstart: approximate maps with merge operators."""

import zindo_python as z

# Counting: repeated insertions of a key add up.
words = z.Maplet(1000, 0.01, z.CounterOperator())
for word in "the quick brown fox jumps over the lazy dog the end".split():
    words.insert(word, 1)
print("count of 'the':", words.query("the"))
print("contains 'cat':", words.contains("cat"), "(a false positive is possible, at about 1%)")

# Keeping the largest value seen per key.
best = z.Maplet(1000, 0.01, z.MaxOperator())
for player, score in [("ada", 30), ("bob", 12), ("ada", 18), ("bob", 40)]:
    best.insert(player, score)
print("best scores:", {p: best.query(p) for p in ("ada", "bob")})

# Summing vectors element by element (lists, tuples or NumPy arrays).
totals = z.Maplet(1000, 0.01, z.VectorOperator())
totals.insert("cart", [1.0, 2.5])
totals.insert("cart", (0.5, 0.5))
print("vector sum:", totals.query("cart"))

# Deleting, and the statistics of a maplet.
print("deleted 'fox':", words.delete("fox"), "- now", words.query("fox"))
print("stats:", words.stats())

# The legacy class keeps its own name and simpler interface.
legacy = z.PyMaplet(100, 0.001)
legacy.insert("hits", 41)
legacy.insert("hits", 1)
print("legacy count:", legacy.query("hits"), "slot:", legacy.find_slot_for_key("hits"))
