"""Writers in a plain loop are not refused while the compactor keeps up: a
write that finds the delta full waits for room instead of raising
Backpressure."""
import korvanedb
from conftest import HashEmbedder, unit_vector

DIM = 8


def test_a_plain_record_loop_over_a_tiny_delta_is_never_refused(monkeypatch, tmp_path):
    monkeypatch.setenv("KORVANEDB_DELTA_MAX", "2")
    db = korvanedb.KorvaneDB(str(tmp_path / "s.db"), embedding_dim=DIM)
    try:
        rids = [db.record(f"note {i}", embedding=unit_vector(DIM, i)) for i in range(300)]
        rids += db.record_batch([{"text": f"batch {i}", "embedding": unit_vector(DIM, 1000 + i)}
                                 for i in range(50)])
        assert len(set(rids)) == 350
        hit = db.recall(query_embedding=unit_vector(DIM, 123), top_k=1, skip_reinforce=True)
        assert hit[0]["rid"] == rids[123]
    finally:
        db.close()


def test_a_peer_batch_larger_than_the_delta_leaves_no_memory_without_a_vector(monkeypatch):
    # The receiver's host embedder gives each replicated memory its vector
    # after the batch is applied; each attachment waits for room as a record
    # does, rather than failing unseen once the delta is full.
    monkeypatch.setenv("KORVANEDB_DELTA_MAX", "2")
    peer = korvanedb.KorvaneDB(embedder=HashEmbedder())
    receiver = korvanedb.KorvaneDB(embedder=HashEmbedder())
    try:
        peer.record_batch([{"text": f"peer note {i}"} for i in range(300)])
        assert receiver.apply_ops(peer.extract_ops_since())["ops_failed"] == []
        row = receiver._conn.execute(
            "SELECT COUNT(*) AS n, COUNT(embedding) AS embedded FROM memories").fetchone()
        assert (row["n"], row["embedded"]) == (300, 300)
        hit = receiver.recall(query="peer note 17", top_k=1, skip_reinforce=True)
        assert hit[0]["text"] == "peer note 17"
    finally:
        peer.close()
        receiver.close()
