"""A first look at korvanedb: open a store, record a few memories, recall them.

A store of dimension 64 uses the built-in embedder, so texts are embedded
without any model download.
"""
import os
import tempfile

import korvanedb

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "agent.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=64)
    print("opened", path, "as actor", db.actor_id)

    notes = [
        ("Alice prefers green tea in the morning.", "semantic", 0.7),
        ("The quarterly review with Bob moved to Thursday at 3pm.", "episodic", 0.6),
        ("Deploys must go through the staging cluster first.", "procedural", 0.9),
        ("Alice is allergic to peanuts.", "semantic", 0.95),
    ]
    for text, kind, importance in notes:
        rid = db.record_text(text, memory_type=kind, importance=importance)
        print(f"recorded {rid}  {text}")

    for query in ["What does Alice drink?", "When is the meeting with Bob?"]:
        print(f"\nrecall: {query}")
        for hit in db.recall_text(query, top_k=2):
            print(f"  {hit['score']:.3f}  {hit['text']}  ({', '.join(hit['why_retrieved'])})")

    stats = db.stats()
    print(f"\n{stats['active_memories']} active memories, {stats['vec_index_entries']} vectors indexed")
    db.close()
