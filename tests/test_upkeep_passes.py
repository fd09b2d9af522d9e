"""Upkeep pass methods: markup repair, vector refresh, episode splitting,
co-occurrence relations, importance recalibration and the embedder window."""
import struct

import pytest

import _korvanedb_native as native
import korvanedb
from conftest import unit_vector

MARKUP = '</text>\n<invoke name="search">\n<parameter name="q">x</parameter>'


@pytest.fixture
def embedded():
    db = korvanedb.KorvaneDB(embedding_dim=64)  # the built-in model
    yield db
    db.close()


def scalar(db, sql, *params):
    return list(db._conn.execute(sql, params).fetchone().values())[0]


def snapshot(db):
    """Every column of every memory, for 'nothing changed' checks."""
    return db._conn.execute("SELECT * FROM memories ORDER BY rid").fetchall()


def add_markup(db, rid):
    db._conn.execute("UPDATE memories SET text = text || ? WHERE rid = ?", (MARKUP, rid))
    db._conn.commit()


@pytest.mark.parametrize("name,signature", [
    ("auto_relate", "($self, dry_run=True, max_edges=500)"),
    ("split_oversized_episodes", "($self, dry_run=True, min_chars=1500)"),
    ("repair_tool_call_artifacts", "($self, dry_run=True)"),
    ("recalibrate_unused_importance", "($self, dry_run=True)"),
    ("refresh_embeddings", "($self, namespace=None, dry_run=True)"),
    ("draft_memories_from_summary", '($self, summary, namespace="default", domain="general")'),
    ("detect_embedder_window", "($self)"),
    ("what_changed_since", "($self, since, namespace=None, snippet_chars=240)"),
    ("recall_thread", "($self, namespace, entities, limit=100, phrases=None, topic_rids=None)"),
    ("recall_thread_v2", "($self, namespace, entities=None, limit=100, phrases=None, topic_rids=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(korvanedb.KorvaneDB, name).__text_signature__ == signature


@pytest.mark.parametrize("name", ["auto_relate", "split_oversized_episodes",
                                  "repair_tool_call_artifacts", "recalibrate_unused_importance",
                                  "refresh_embeddings"])
def test_every_pass_defaults_to_a_dry_run_that_writes_nothing(embedded, name):
    rid = embedded.record_text("Alice met Bob in Paris. " * 80, importance=0.95)
    embedded._conn.execute("UPDATE memories SET embedding = NULL, last_access = 0 WHERE rid = ?",
                           (rid,))
    embedded._conn.commit()
    add_markup(embedded, rid)
    before = snapshot(embedded)
    report = getattr(embedded, name)()
    assert report["dry_run"] is True
    assert snapshot(embedded) == before
    with pytest.raises(TypeError, match="dry_run"):
        getattr(embedded, name)(dry_run=1)


def test_repair_cuts_markup_reembeds_and_audits(embedded):
    texts = ["the orchard needs pruning", "invoices go out monthly", "a clean record"]
    rids = [embedded.record_text(t) for t in texts]
    for rid in rids[:2]:
        add_markup(embedded, rid)
    dry = embedded.repair_tool_call_artifacts()
    assert list(dry) == ["dry_run", "scanned", "artifacts_found", "repaired",
                         "skipped_concurrent_modification", "stripped_bytes", "sample_rids",
                         "errors"]
    assert (dry["scanned"], dry["artifacts_found"], dry["repaired"]) == (3, 2, 0)
    assert dry["stripped_bytes"] == 2 * len(MARKUP) and dry["sample_rids"] == sorted(rids[:2])

    real = embedded.repair_tool_call_artifacts(False)
    assert (real["repaired"], real["stripped_bytes"], real["errors"]) == (2, 2 * len(MARKUP), [])
    for rid, text in zip(rids[:2], texts):
        row = embedded._conn.execute("SELECT text, embedding FROM memories WHERE rid = ?",
                                     (rid,)).fetchone()
        assert row["text"] == text
        assert row["embedding"] == struct.pack("<64f", *embedded.embed(text))
    audit = embedded._conn.execute(
        "SELECT rid, original_text, cleaned_text, stripped_bytes FROM artifact_repair_audit "
        "ORDER BY id").fetchall()
    assert sorted(a["rid"] for a in audit) == sorted(rids[:2])
    assert all(a["original_text"] == a["cleaned_text"] + MARKUP for a in audit)
    assert embedded.repair_tool_call_artifacts(False)["artifacts_found"] == 0


def test_refresh_gives_unusable_rows_a_vector_in_their_namespace_only(embedded):
    a = embedded.record_text("the cellar holds wine", namespace="house")
    b = embedded.record_text("the attic holds boxes", namespace="house")
    embedded._conn.execute("UPDATE memories SET embedding = NULL")
    embedded._conn.execute("UPDATE memories SET namespace = '' WHERE rid = ?", (a,))
    embedded._conn.commit()
    only_empty = embedded.refresh_embeddings("", dry_run=False)
    assert list(only_empty) == ["dry_run", "namespace", "scanned", "unusable_found", "refreshed",
                                "skipped_concurrent_modification", "sample_rids", "errors"]
    assert (only_empty["namespace"], only_empty["scanned"], only_empty["refreshed"]) == ("", 1, 1)
    assert scalar(embedded, "SELECT embedding IS NULL FROM memories WHERE rid = ?", b) == 1
    assert scalar(embedded, "SELECT embedding_model FROM memories WHERE rid = ?", a) == "potion-base-2M"
    assert scalar(embedded, "SELECT embedding FROM memories WHERE rid = ?", a) == \
        struct.pack("<64f", *embedded.embed("the cellar holds wine"))
    rest = embedded.refresh_embeddings(dry_run=False)
    assert (rest["namespace"], rest["unusable_found"], rest["refreshed"]) == (None, 1, 1)
    assert embedded.refresh_embeddings(dry_run=False)["unusable_found"] == 0


@pytest.mark.parametrize("name", ["refresh_embeddings", "repair_tool_call_artifacts"])
def test_real_rewrites_need_an_engine_embedder(name):
    db = korvanedb.KorvaneDB(embedding_dim=4)
    db.record("no vector", embedding=unit_vector(4, 1))
    assert getattr(db, name)(dry_run=True)["dry_run"] is True
    with pytest.raises(RuntimeError, match="^No embedder configured"):
        getattr(db, name)(dry_run=False)
    db.close()


EPISODE = "\n".join(f"On day {i} the team shipped feature number {i} to production." for i in range(40))


def test_split_replaces_an_oversized_episode_by_its_facts(embedded):
    episode = embedded.record_text(EPISODE, memory_type="episodic", importance=0.9,
                                   namespace="proj", domain="work")
    dry = embedded.split_oversized_episodes(min_chars=1000)
    assert list(dry) == ["dry_run", "episodes_scanned", "episodes_split", "atomic_facts_created",
                         "sample_parent_rids", "errors"]
    assert (dry["episodes_scanned"], dry["episodes_split"]) == (1, 0)
    assert dry["sample_parent_rids"] == [episode]

    real = embedded.split_oversized_episodes(False, 1000)
    assert (real["episodes_split"], real["atomic_facts_created"], real["errors"]) == \
        (1, dry["atomic_facts_created"], [])
    children = embedded._conn.execute(
        "SELECT rid, type, importance, namespace, domain, source FROM memories "
        "WHERE json_extract(metadata, '$.derived_from') = ?", (episode,)).fetchall()
    assert len(children) == real["atomic_facts_created"] >= 2
    assert {(c["type"], c["importance"], c["namespace"], c["domain"], c["source"])
            for c in children} == {("semantic", 0.7, "proj", "work", "consolidation")}
    assert scalar(embedded, "SELECT consolidation_status FROM memories WHERE rid = ?",
                  episode) == "consolidated"
    for child in children:
        [link] = embedded.linked_records(child["rid"], "outbound")
        assert (link["rid"], link["link_type"]) == (episode, "derived_from")
    again = embedded.split_oversized_episodes(False, 1000)
    assert (again["episodes_scanned"], again["episodes_split"]) == (0, 0)


def test_split_withdraws_the_syntheses_built_on_the_episode(embedded):
    episode = embedded.record_text(EPISODE, memory_type="episodic")
    synthesis = native.record_synthesis(embedded, [episode], "the team ships daily", "habit",
                                        "shipping")["consolidated_rid"]
    assert embedded.split_oversized_episodes(False, 1000)["episodes_split"] == 1
    assert scalar(embedded, "SELECT synthesis_state FROM memories WHERE rid = ?",
                  synthesis) == "invalidated"
    assert synthesis not in [r["rid"] for r in embedded.recall(query="team ships", top_k=50)]
    assert embedded.audit_synthesis_evidence()["issues"] == []


def test_split_without_an_embedder_leaves_the_episode_active():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    rid = db.record(EPISODE, memory_type="episodic", embedding=unit_vector(4, 1))
    report = db.split_oversized_episodes(False, 1000)
    assert report["episodes_split"] == 0 and report["atomic_facts_created"] == 0
    assert report["errors"] and all(e.startswith(rid + ": child record failed: ")
                                    for e in report["errors"])
    assert scalar(db, "SELECT consolidation_status FROM memories WHERE rid = ?", rid) == "active"
    db.close()


def fail_child_writes(db, marker):
    """Refuses every child whose text contains `marker`, as a full ingest
    queue or a locked store would; None lets them through again."""
    db._conn.execute("DROP TRIGGER IF EXISTS temp.fail_child")
    if marker is not None:
        db._conn.execute("CREATE TEMP TRIGGER fail_child BEFORE INSERT ON main.memories "
                         f"WHEN instr(NEW.text, '{marker}') "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    db._conn.commit()


def test_split_finishes_an_episode_corrected_after_a_partial_split(embedded):
    episode = embedded.record_text(EPISODE, memory_type="episodic")
    fail_child_writes(embedded, "feature number 17 ")
    assert embedded.split_oversized_episodes(False, 1000)["episodes_split"] == 0

    corrected = EPISODE.replace("shipped feature", "reverted patch")
    embedded.correct(episode, "wrong transcript", new_text=corrected)
    facts = embedded.split_oversized_episodes(True, 1000)["atomic_facts_created"]
    # A second partial run over the corrected text: only its own refusal.
    fail_child_writes(embedded, "patch number 17 ")
    second = embedded.split_oversized_episodes(False, 1000)
    assert second["episodes_split"] == 0
    assert second["errors"] == [episode + ": child record failed: database error: refused"]

    fail_child_writes(embedded, None)
    third = embedded.split_oversized_episodes(False, 1000)
    assert (third["episodes_split"], third["atomic_facts_created"], third["errors"]) == \
        (1, facts, [])
    assert scalar(embedded, "SELECT consolidation_status FROM memories WHERE rid = ?",
                  episode) == "consolidated"
    # The children of the corrected text written by the second run were
    # replayed, not written again.
    texts = [r["text"] for r in embedded._conn.execute(
        "SELECT text FROM memories WHERE json_extract(metadata, '$.derived_from') = ? "
        "AND text LIKE '%reverted patch%'", (episode,)).fetchall()]
    assert len(texts) == len(set(texts)) == facts


def test_auto_relate_with_no_budget_reads_nothing(embedded):
    report = embedded.auto_relate(False, 0)
    assert report == {"dry_run": False, "pairs_considered": 0, "edges_upserted": 0}
    with pytest.raises(OverflowError):
        embedded.auto_relate(False, -1)


def test_recalibration_report_shape(embedded):
    report = embedded.recalibrate_unused_importance()
    assert list(report) == ["dry_run", "scanned", "adjusted", "total_drift", "sample_rids"]


def test_embedder_window_needs_an_embedder():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    with pytest.raises(RuntimeError, match="^No embedder configured"):
        db.detect_embedder_window()
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.detect_embedder_window()


def test_embedder_window_of_the_built_in_model(embedded):
    window = embedded.detect_embedder_window()
    assert window is None or (isinstance(window, int) and window >= 128)


def test_samples_stop_at_fifty_in_scan_order():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    for i in range(60):
        db.record(f"row {i}", embedding=unit_vector(4, i))
    db._conn.execute("UPDATE memories SET embedding = NULL")
    db._conn.commit()
    report = db.refresh_embeddings()
    rids = [r["rid"] for r in db._conn.execute("SELECT rid FROM memories ORDER BY rid").fetchall()]
    assert report["unusable_found"] == 60 and report["sample_rids"] == rids[:50]
    db.close()
