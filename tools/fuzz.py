"""Fuzz run: drives every public method of a store with random and often
malformed arguments, and mounts packs whose rows or bytes were damaged. The
contract under test is that bad input only ever raises a Python exception:
no crash, no sanitizer report, no SystemError. Run on demand; CI runs a
few seeds (tests/test_fuzz_smoke.py).

    python tools/fuzz.py [--seeds 1-200] [--calls 3000] [--jobs N]

Each seed runs in a process of its own, so a crash costs one seed and is
reported with its exit status and the call it died in: every call is written
to the seed's log, and flushed, before it runs. Seeds cycle through four
kinds: method calls; method calls with odd values written into random rows
through the raw connection (a damaged store); damaged packs; method calls
again. Run it under tools/sanitize.sh's preload to check memory and threads.

After the method calls of an undamaged store, its op log is replayed into
a fresh store one op at a time, each op's effect written twice, as a peer
does when the row that marks an op applied is lost after the effect was
committed. The second writing must change no row: a seed where it does
fails, naming the op and the tables. Last, a handle opened afresh on the
store must recall what the live handle recalls, since what the live one keeps
in memory (scoring cache, indexes) must agree with the tables it is rebuilt
from.
"""

import argparse
import inspect
import json
import math
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

DIM = 8
# Chance that any one argument is drawn from the hostile pool below rather
# than from the values its name suggests; higher means shallower calls.
HOSTILE = 0.08
# Methods that download, or that end the run's store.
SKIP = {"set_embedder_named", "with_default", "convert_pack", "_conn", "close"}
# Long passes: called a fifth as often as the rest.
HEAVY = {"rebuild_vec_index", "run_maintenance_cycle", "think", "reextract_claims", "seal_pack",
         "install_pack", "rechunk_long_records", "detect_embedder_window"}
WORDS = ["Alice", "works", "at", "Acme", "in", "Paris", "Bob", "likes", "tea", "always",
         "never", "is", "not", "the", "CEO", "of", "lives", "Berlin", "prefers", "coffee",
         "remember", "Always use tabs.", "no longer", "moved to", "uses", "Python"]
LABELS = ["default", "ns", "general", "user", "semantic", "open", "high", "medium", "enforce",
          "warn", "off", "both", "inbound", "outbound", "importance", "last_access", "created_at",
          "atomic", "point", "list", "summary", "selected", "corrected", "temporal", "person",
          "works_at", "x", "fz", "1.0", "pending", "dismissed", "resolved", "record", "forget"]
FLAGS = {"dry_run", "run_think", "burn_down_conflicts", "prune_triggers", "recalibrate_importance",
         "backfill_entities", "auto_relate", "split_oversized", "repair_artifacts", "explain",
         "skip_reinforce", "include_consolidated", "expand_entities", "include_superseded",
         "snippets", "exclude_superseded", "allow_unverified_embedder", "skip_content_digest"}
FRACTIONS = {"importance", "valence", "certainty", "score", "outcome", "effectiveness",
             "threshold", "sim_threshold", "decay_threshold", "importance_threshold",
             "min_score_ratio", "certainty_min", "min_similarity", "new_importance", "new_valence",
             "weight", "max_avg_top_score", "score_at_retrieval", "recommended_min_similarity"}
TIMES = {"as_of", "since", "until", "event_after", "event_before", "created_at",
         "finalized_since", "finalized_until"}
SPANS = {"days", "time_window_days", "max_age_hours", "half_life"}
COUNTS = {"rank", "requested_count", "embedder_dim", "recommended_top_k", "min_count",
          "min_cluster_size", "max_triggers", "max_decisions", "max_conflicts", "snippet_chars",
          "expand_links", "rank_at_retrieval", "min_chars", "split_min_chars", "max_issues",
          "min_active_memories", "cap", "max_pending_triggers", "max_auto_relate_edges",
          "limit_impressions", "offset"}
LIMITS = {"top_k", "limit", "max_active", "max_rids", "batch", "max_edges", "max_pending",
          "max_turns"}
TEXTS = {"text", "query", "new_text", "summary", "content", "query_text", "refinement_text",
         "title", "task_context", "feedback"}
ID_NAMES = {"conflict_id", "trigger_id", "id", "impression_id", "session_id", "parent_id"}


def unit(rng, dim=DIM):
    v = [rng.gauss(0, 1) for _ in range(dim)]
    n = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / n for x in v]


def hostile_cell(rng):
    """An odd value for a stored cell: a vector blob of the wrong width or
    holding NaN, text where a number belongs, broken JSON, a stray status."""
    return rng.choice([
        None, 0, -1, 2**62, 1e308, float("nan"), float("inf"), "", "x", "\x00", "é🙂",
        b"", b"\x00" * 3, struct.pack("<%df" % DIM, *([float("nan")] * DIM)),
        struct.pack("<%df" % (DIM + 1), *range(DIM + 1)),
        struct.pack("<%df" % (DIM - 1), *range(DIM - 1)),
        struct.pack("<%df" % DIM, *([1e38] * DIM)), bytes(4 * DIM), b"\xff" * 33,
        "{", "[]", '{"a":', '{"supersedes": 5}', "null", '"str"', "semantic", "active",
        "consolidated", "tombstoned", "superseded", "episodic", "cold", "hot", "default",
        "x" * 100000,
    ])


def flip_bytes(data, rng, most):
    """Overwrites one to `most` random bytes of `data` in place."""
    for _ in range(rng.randint(1, most)):
        data[rng.randrange(len(data))] = rng.randrange(256)


class Embedder:
    """A host embedder that works, or fails in one of the ways a host's can."""

    fingerprint = "fuzz-hash-embedder-v1"

    def __init__(self, mode="ok"):
        self.mode = mode

    def encode(self, text):
        rng = random.Random(text)
        if self.mode == "raise":
            raise RuntimeError("embedder down")
        if self.mode == "flaky" and rng.random() < 0.3:
            raise ValueError("flaky")
        return {"nan": [float("nan")] * DIM, "short": unit(rng, DIM - 1), "junk": ["x"] * DIM,
                "none": None}.get(self.mode) or unit(rng)


class ApiFuzz:
    """Random calls on one store, with ids harvested from earlier results so
    that many calls reach past the lookups into the operations themselves."""

    CORRUPT_TABLES = ["memories", "memories", "memories", "memory_chunks", "claims", "entities",
                      "record_links", "conflicts", "trigger_log", "patterns", "sessions",
                      "learned_weights", "meta", "memory_entities", "record_revisions", "oplog",
                      "consolidation_members", "personality_traits", "substitution_members"]

    def __init__(self, korvanedb, seed, tmp):
        self.k = korvanedb
        self.rng = random.Random(seed)
        self.tmp = tmp
        self.db = korvanedb.KorvaneDB(os.path.join(tmp, "s.db"), embedding_dim=DIM,
                                      embedder=Embedder())
        self.rids, self.sids, self.packs, self.pack_paths, self.ops = [], [], [], [], []
        self.secret, self.public = korvanedb.KorvaneDB.generate_pack_keypair()
        for _ in range(30):
            self.rids.append(self.db.record(self.text(), embedding=unit(self.rng),
                                            importance=self.rng.random()))
        for place in ("Acme", "Globex", "Paris", "Berlin"):
            self.rids.append(self.db.record("Alice lives in %s." % place, embedding=unit(self.rng)))
        self.db.scan_conflicts()
        self.sids += [c["conflict_id"] for c in self.db.get_conflicts()]
        self.make_damaged_packs()

    def make_damaged_packs(self):
        base = os.path.join(self.tmp, "p0.pack")
        self.db.seal_pack(base, "fz", "1.0", "fuzz")
        data = open(base, "rb").read()
        for i in (1, 2, 3):
            d = bytearray(data)
            if i == 3:
                d = d[: self.rng.randint(0, len(d))]
            else:
                flip_bytes(d, self.rng, 40)
            with open(os.path.join(self.tmp, "p%d.pack" % i), "wb") as f:
                f.write(d)
        with open(os.path.join(self.tmp, "junk"), "wb") as f:
            f.write(os.urandom(5000))

    def text(self):
        r = self.rng
        return " ".join(r.choice(WORDS) for _ in range(r.randint(1, 12))) + r.choice([".", "", "!", "?"])

    def hostile(self):
        r = self.rng
        return r.choice([
            None, True, False, 0, -1, 1, 7, 2**31, 2**63 - 1, 2**63, -2**63, 2**64, 10**30,
            0.0, -0.0, 0.5, 1.5, -3.0, 1e308, float("nan"), float("inf"), float("-inf"),
            "", " ", "a", "\x00", "a\x00b", "\ud800", "x" * r.choice([300, 5000, 200000]),
            "é🙂", "%", "_", "'; DROP TABLE memories; --", "default", b"bytes", bytearray(b"x"),
            [], [None], [1, 2], ["a"], {}, {"a": 1}, {"": None}, ("t",), object(), set(),
            unit(r), unit(r, DIM + 1), [float("nan")] * DIM, [1e38] * DIM, [0.0] * DIM,
            r.choice(self.rids),
        ])

    def rid(self):
        if self.rng.random() < 0.8:
            return self.rng.choice(self.rids)
        return self.rng.choice(["", "nope", "01a27d37-fee7-7779-a0cb-ba0493255bd1", "%", 5, None])

    def path(self):
        r, t = self.rng, self.tmp
        return r.choice([os.path.join(t, "p%d.pack" % r.randint(0, 3)), os.path.join(t, "s.db"), t,
                         os.path.join(t, "missing", "x.pack"), os.path.join(t, "junk"),
                         os.path.join(t, "new%d.pack" % r.getrandbits(32))] + self.pack_paths)

    def op(self):
        """A real op dict of this store, with fields dropped or replaced."""
        r = self.rng
        if not self.ops or r.random() < 0.1:
            self.ops = self.db.extract_ops_since(limit=200)
        if not self.ops:
            return {}
        op = dict(r.choice(self.ops))
        for _ in range(r.randint(0, 3)):
            k = r.choice(list(op.keys()) + ["payload"])
            action = r.random()
            if action < 0.3:
                op.pop(k, None)
            elif action < 0.6 and isinstance(op.get("payload"), dict):
                p = dict(op["payload"])
                p[r.choice(list(p.keys()) or ["x"])] = self.hostile()
                op["payload"] = p
            else:
                op[k] = self.hostile()
        if r.random() < 0.5:
            op["op_id"] = "%032x" % r.getrandbits(128)
        return op

    def value(self, name):
        r = self.rng
        if r.random() < HOSTILE:
            return self.hostile()
        if name == "pack_ids":
            return [r.choice(self.packs + ["x"])]
        if name == "pack_id":
            return r.choice(self.packs + ["x"])
        if "rids" in name:
            return [self.rid() for _ in range(r.randint(0, 5))]
        if "rid" in name:
            return self.rid()
        if "embedding" in name:
            return unit(r) if r.random() < 0.8 else self.hostile()
        if name in TEXTS:
            return self.text()
        if name in ("path", "dest_path"):
            return self.path()
        if name in ("namespace", "narrative_namespace"):
            return r.choice(["default", "ns", None, ""])
        if name in ("entity", "src", "dst", "entity_name", "pattern"):
            return r.choice(["Alice", "Acme", "Paris", "Bob", "%", "alice"])
        if name == "entities":
            return [r.choice(["Alice", "Acme", "Paris"]) for _ in range(r.randint(0, 3))]
        if name == "phrases":
            return [self.text()]
        if name == "link_type":
            return r.choice(["advances", "supersedes", "contradicts", "supports", "questions",
                             "derived_from", "custom", ""])
        if name == "memory_type":
            return r.choice(["episodic", "semantic", "procedural", "x", None])
        if name == "inputs":
            items = []
            for _ in range(r.randint(0, 20)):
                item = {"text": self.text(), "embedding": unit(r)}
                if r.random() < 0.3:
                    item[r.choice(["importance", "namespace", "metadata", "created_at",
                                   "idempotency_key", "memory_type", "valence"])] = self.hostile()
                items.append(item)
            return items
        if name == "ops":
            return [self.op() for _ in range(r.randint(0, 6))]
        if name == "claims":
            claims = []
            for _ in range(r.randint(0, 3)):
                c = {"src": r.choice(["Alice", "Bob", ""]),
                     "rel_type": r.choice(["works_at", "lives_in", "x y"]),
                     "dst": r.choice(["Acme", "Paris", self.hostile()])}
                for key in ("polarity", "valid_from"):
                    if r.random() < 0.25:
                        c[key] = self.hostile()
                claims.append(c)
            return claims
        if name == "links":
            return [{"target_rid": self.rid(), "link_type": self.value("link_type")}
                    for _ in range(r.randint(0, 3))]
        if name in ("metadata", "metadata_merge"):
            return r.choice([{}, {"a": 1}, {"supersedes": self.rid()}, {"nested": {"x": [1, 2]}},
                             {"k": float("nan")}])
        if name in ID_NAMES:
            return r.choice(self.sids) if self.sids and r.random() < 0.8 else r.choice(["x", ""])
        if name in FLAGS:
            return r.random() < 0.5
        if name in FRACTIONS:
            return r.choice([0.0, 0.3, 0.5, 0.9, 1.0, r.random(), -0.5, 2.0])
        if name in TIMES:
            return r.choice([0.0, 1.7e9, 1.8e9, 2e9, -1.0])
        if name in SPANS:
            return r.choice([0.0, 1.0, 7.0, 90.0, 1e6])
        if name in COUNTS:
            return r.choice([0, 1, 2, 5, 8, 100, -1])
        if name in LIMITS:
            return r.choice([0, 1, 5, 10, 100, -1, 10**9])
        if name == "order":
            return r.choice(["relevance", "certainty", "recency", "first_mention", "chronological",
                             "x", None])
        if name == "secret_key_hex":
            return self.secret if r.random() < 0.8 else r.choice(["00" * 32, "zz", ""])
        if name == "pubkey_hex":
            return self.public if r.random() < 0.8 else r.choice(["00" * 32, "zz", ""])
        if name == "data":
            return r.choice([b"", b"hello", os.urandom(100)])
        if name == "signature_hex":
            return r.choice(["00" * 64, "zz", self.k.KorvaneDB.sign_bytes(self.secret, b"hello")])
        if name in ("hlc", "since_hlc"):
            return r.choice([bytes(16), os.urandom(16), b"", None])
        if name == "op_id":
            return "%032x" % r.getrandbits(128)
        if name == "returned_child_scores":
            return [r.random() for _ in range(r.randint(0, 4))]
        if name in ("constitution", "coverage"):
            return [self.text() for _ in range(r.randint(0, 2))]
        if name == "emotional_state":
            return r.choice([None, "calm", "angry", ""])
        if name == "embedder":
            return Embedder(r.choice(["ok", "raise", "nan", "short", "junk", "none", "flaky"]))
        if name == "config":
            return r.choice([None, {}, {"run_pattern_mining": True}, {"x": 1},
                             {"run_consolidation": False, "max_triggers": 3}])
        if name == "time_window":
            return r.choice([None, (0, 2e9), (2e9, 0), (float("nan"), 1), [1, 2, 3], 5])
        if name == "members":
            return [(r.choice(["tea", "coffee", ""]), r.choice([0.5, 1.0, -1.0, float("nan")]))
                    for _ in range(r.randint(0, 3))]
        if name == "strategy":
            return r.choice(["keep_a", "keep_b", "keep_both", "merge", "x"])
        if name == "db":
            return self.db
        if name.endswith(("_type", "_name", "_id", "_actor")) or name in (
                "name", "version", "origin", "description", "label", "reason", "note", "role",
                "axis", "source", "domain", "status", "priority", "mode", "kind", "granularity",
                "query_shape", "direction", "sort_by", "idempotency_key", "embedder_digest",
                "resolution_note"):
            return r.choice(LABELS)
        return self.hostile()

    def corrupt(self):
        """Writes an odd value into one column of one row through the raw
        connection, as a host script or a damaged file might."""
        r = self.rng
        t = r.choice(self.CORRUPT_TABLES)
        conn = self.db._conn
        cols = [row[1] for row in conn.execute('PRAGMA table_info("%s")' % t, ())]
        conn.execute('UPDATE "%s" SET "%s" = ? WHERE rowid = '
                     '(SELECT rowid FROM "%s" ORDER BY random() LIMIT 1)' % (t, r.choice(cols), t),
                     (hostile_cell(r),))

    def call_args(self, fn):
        args, kwargs = [], {}
        for p in inspect.signature(fn).parameters.values():
            required = p.default is inspect.Parameter.empty
            if not required and self.rng.random() < 0.5:
                continue
            v = self.value(p.name)
            if p.kind is p.KEYWORD_ONLY or kwargs or (not required and self.rng.random() < 0.5):
                kwargs[p.name] = v
            else:
                args.append(v)
        return args, kwargs

    def harvest(self, result, depth=0):
        """Keeps the ids a result carries, for later calls."""
        if depth > 3:
            return
        if isinstance(result, str):
            if depth == 0 and len(result) == 36 and result.count("-") == 4:
                self.rids.append(result)
            elif depth == 0 and len(result) == 32:
                self.sids.append(result)
        elif isinstance(result, dict):
            for k, v in result.items():
                if isinstance(v, str) and k == "pack_id":
                    self.packs.append(v)
                elif isinstance(v, str) and k in ("rid", "corrected_rid"):
                    self.rids.append(v)
                elif isinstance(v, str) and (k.endswith("_id") or k == "id"):
                    self.sids.append(v)
                elif isinstance(v, (dict, list)):
                    self.harvest(v, depth + 1)
        elif isinstance(result, list):
            for x in result[:20]:
                if isinstance(x, str) and len(x) == 36:
                    self.rids.append(x)
                else:
                    self.harvest(x, depth + 1)
        for pool in (self.rids, self.sids):
            if len(pool) > 500:
                del pool[50:300]

    def run(self, calls, log, corrupt):
        k = self.k
        targets = [(n, getattr(self.db, n)) for n in dir(k.KorvaneDB)
                   if not n.startswith("__") and n not in SKIP
                   and callable(getattr(self.db, n))]
        targets += [(n, getattr(k, n)) for n in (
            "consolidate", "consolidate_cluster", "find_consolidation_candidates",
            "record_synthesis", "summarize_cluster", "check_all_triggers",
            "check_consolidation_triggers", "check_decay_triggers")]
        if corrupt:
            targets += [("corrupt", self.corrupt)] * 4
        errors = 0
        for i in range(calls):
            name, fn = self.rng.choice(targets)
            if name in HEAVY and self.rng.random() < 0.8:
                continue
            args, kwargs = self.call_args(fn)
            log.write("%d %s %s %s\n" % (i, name, [repr(a)[:200] for a in args],
                                         {key: repr(v)[:200] for key, v in kwargs.items()}))
            log.flush()
            try:
                result = fn(*args, **kwargs)
            except SystemError:
                raise  # an exception raised wrongly inside the extension
            except Exception:
                errors += 1
                continue
            self.harvest(result)
            if name == "seal_pack":
                self.pack_paths.append(result["path"])
        replayed = ""
        if not corrupt:
            log.write("replay\n")
            log.flush()
            ops = self.db.extract_ops_since(limit=1000)
            while ops and len(ops) % 1000 == 0:
                more = self.db.extract_ops_since(since_hlc=ops[-1]["hlc"],
                                                 since_op_id=ops[-1]["op_id"], limit=1000)
                if not more:
                    break
                ops += more
            replayed_db, changed = replay(
                lambda: k.KorvaneDB(embedding_dim=DIM, embedder=Embedder()), ops)
            replayed_db.close()
            if changed:
                raise AssertionError("an effect written again changed the store: %s"
                                     % "; ".join(changed[:5]))
            replayed = ", %d ops replayed" % len(ops)
            log.write("fresh handle\n")
            log.flush()
            self.check_fresh_handle()
        self.db.close()
        return "%d calls, %d refused%s" % (calls, errors, replayed)

    def check_fresh_handle(self):
        """Fails when a handle opened now recalls otherwise than the live one."""
        live = self.db
        live.unmount_all_packs()  # mounts belong to a handle, not to the store
        live.set_embedder(Embedder())
        for _ in range(100):  # the background drain finishes what the calls began
            pending = live._conn.execute(
                "SELECT COUNT(*) AS n FROM oplog WHERE applied = 0", ()).fetchone()["n"]
            if pending == 0:
                break
            time.sleep(0.1)
        before = recall_probe(live)
        fresh = self.k.KorvaneDB(os.path.join(self.tmp, "s.db"), embedding_dim=DIM,
                                 embedder=Embedder())
        try:
            after = recall_probe(fresh)
        finally:
            fresh.close()
        for i, (a, b) in enumerate(zip(before, after)):
            if recalls_differ(a, b):
                rows = [live._conn.execute(
                    "SELECT rid, type, consolidation_status, storage_tier, namespace, "
                    "synthesis_state, importance FROM memories WHERE rid = ?", (rid,)).fetchall()
                    for rid in set(a) ^ set(b)] if isinstance(a, dict) and isinstance(b, dict) else []
                raise AssertionError("recall %d differs on a fresh handle: live %r, fresh %r; "
                                     "rows of the rids in one only: %r" % (i, a, b, rows))


# Recall on a fresh handle ----------------------------------------------------

PROBE_TOP_K = 8
# Scores move with the clock between the two probes: by far less than this.
SCORE_SLACK = 1e-3


def recall_probe(db):
    """Rid and score of what each of a fixed set of recalls returns (or the
    type of the error it raised), without reinforcing anything."""
    r = random.Random(0)
    out = []
    for i in range(12):
        kw = {"top_k": PROBE_TOP_K, "skip_reinforce": True}
        if i % 3 != 1:
            kw["query_embedding"] = unit(r)
        if i % 3 != 0:
            kw["query"] = " ".join(r.choice(WORDS) for _ in range(1 + i % 4))
        try:
            out.append({x["rid"]: x["score"] for x in db.recall(**kw)})
        except Exception as e:
            out.append(type(e).__name__)
    return out


def recalls_differ(a, b):
    """Whether two results of one recall differ beyond clock drift: a rid in
    one only, scored clearly above what the other kept, or a rid the two
    score apart."""
    if not isinstance(a, dict) or not isinstance(b, dict):
        return a != b
    for mine, other in ((a, b), (b, a)):
        floor = min(other.values()) if len(other) >= PROBE_TOP_K else -math.inf
        if any(score > floor + SCORE_SLACK for rid, score in mine.items() if rid not in other):
            return True
    return any(abs(a[rid] - b[rid]) > SCORE_SLACK for rid in a.keys() & b.keys())


# Replication replay ----------------------------------------------------------

# What a store writes for itself (its log, clock, seeded vocabularies);
# columns stamped when an effect is written or drawn at random, and the
# mention count, which each delivery of a relation raises by design.
OWN_TABLES = {"oplog", "meta", "sqlite_sequence", "actor_profile", "sync_peers",
              "cognitive_node_hwm", "token_case_stats", "substitution_categories",
              "substitution_members", "move_type_registry"}
OWN_COLUMNS = {"applied_at", "mention_count", "revision_id"}


def replicated_state(db, skip=()):
    """Every row a peer's ops can reach, table by table, in a stable order;
    the columns in `skip` are left out besides the store's own."""
    conn = db._conn
    tables = [r["name"] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'memories_fts%'",
        ()).fetchall()]
    state = {}
    for t in sorted(set(tables) - OWN_TABLES):
        cols = [c["name"] for c in conn.execute('PRAGMA table_info("%s")' % t, ()).fetchall()
                if c["name"] not in OWN_COLUMNS and c["name"] not in skip]
        rows = conn.execute("SELECT %s FROM \"%s\"" % (", ".join('"%s"' % c for c in cols), t),
                            ()).fetchall()
        state[t] = sorted(repr(tuple(r.values())) for r in rows)
    return state


def replay(open_store, ops):
    """Applies `ops` one at a time to a fresh store from `open_store`, each
    one twice with its log row dropped in between, as a peer does when that
    row is lost after the effect committed. Returns the store and a line for
    each op whose second application changed a row, naming the tables. An
    op the store refuses is passed over."""
    db = open_store()

    def apply(op):
        try:
            db.apply_ops([op])
        except Exception:
            pass

    changed = []
    for op in ops:
        apply(op)
        # A correction whose payload carries no time is dated when it is
        # applied, so each application stamps the row's times anew.
        payload = op.get("payload")
        undated = (op.get("op_type") == "correct" and isinstance(payload, dict)
                   and not isinstance(payload.get("applied_at"), (int, float)))
        skip = ("updated_at", "last_access") if undated else ()
        before = replicated_state(db, skip)
        db._conn.execute("DELETE FROM oplog WHERE op_id = ?", (op["op_id"],))
        apply(op)
        after = replicated_state(db, skip)
        tables = [t for t in before if before[t] != after.get(t)]
        if tables:
            changed.append("%s op %r: %s" % (op.get("op_type"), op.get("op_id"), ", ".join(tables)))
    return db, changed


# Damaged packs -------------------------------------------------------------

def damage_rows(path, rng):
    c = sqlite3.connect(path)
    tables = ["memories", "memories", "memories", "meta", "memory_chunks", "claims", "entities",
              "record_links", "memory_entities"]
    for _ in range(rng.randint(1, 6)):
        t = rng.choice(tables)
        if t == "meta" and rng.random() < 0.7:
            row = c.execute("SELECT value FROM meta WHERE key = 'pack_manifest'").fetchone()
            try:
                manifest = json.loads(row[0])
            except (TypeError, ValueError):
                continue
            if not isinstance(manifest, dict):
                continue
            key = rng.choice(list(manifest) + ["embedder"])
            if key == "embedder" and isinstance(manifest.get("embedder"), dict):
                manifest["embedder"]["dim"] = rng.choice([0, -1, DIM + 1, 2**40, "8", None])
            else:
                manifest[key] = rng.choice([None, 0, -1, 2**62, "", "x", [], {}, "x" * 10000])
            c.execute("UPDATE meta SET value = ? WHERE key = 'pack_manifest'", (json.dumps(manifest),))
            continue
        rows = [r[0] for r in c.execute('SELECT rowid FROM "%s"' % t)]
        try:
            if not rows and t == "memory_chunks":
                rid = c.execute("SELECT rid FROM memories LIMIT 1").fetchone()[0]
                c.execute("INSERT INTO memory_chunks VALUES (?, ?, ?)",
                          (rid, rng.randint(-1, 3), hostile_cell(rng)))
            elif rows:
                cols = [r[1] for r in c.execute('PRAGMA table_info("%s")' % t)]
                c.execute('UPDATE "%s" SET "%s" = ? WHERE rowid = ?' % (t, rng.choice(cols)),
                          (hostile_cell(rng), rng.choice(rows)))
        except sqlite3.Error:
            pass  # a constraint the schema enforces itself
    c.commit()
    c.close()


def pack_run(korvanedb, seed, rounds, log, tmp):
    rng = random.Random(seed)
    src = korvanedb.KorvaneDB(":memory:", embedding_dim=DIM)
    for i in range(20):
        src.record("Alice works at Acme number %d in Paris" % i, embedding=unit(rng),
                   metadata={"i": i}, namespace=rng.choice(["default", "ns"]))
    base = os.path.join(tmp, "base.pack")
    src.seal_pack(base, "n", "1", "o", description="d", constitution=["be kind"], coverage=["x"])
    if seed % 2:
        korvanedb.KorvaneDB.sign_pack(base, korvanedb.KorvaneDB.generate_pack_keypair()[0])
    src.close()
    db = korvanedb.KorvaneDB(os.path.join(tmp, "host.db"), embedding_dim=DIM)
    db.record("host memory about Alice", embedding=unit(rng))
    mounted = 0
    for r in range(rounds):
        path = os.path.join(tmp, "r%d.pack" % r)
        shutil.copy(base, path)
        if rng.random() < 0.8:
            damage_rows(path, rng)
        else:
            data = bytearray(open(path, "rb").read())
            flip_bytes(data, rng, 20)
            open(path, "wb").write(data)
        log.write("round %d\n" % r)
        log.flush()
        try:
            korvanedb.KorvaneDB.read_pack_manifest(path)
        except Exception:
            pass
        try:
            pid = db.mount_pack(path, allow_unverified_embedder=rng.random() < 0.8,
                                skip_content_digest=rng.random() < 0.8)
        except SystemError:
            raise
        except Exception:
            os.unlink(path)
            continue
        mounted += 1
        for call in (lambda: db.recall_from_packs_for([pid], query_embedding=unit(rng),
                                                      top_k=rng.choice([1, 5, 50])),
                     lambda: db.recall(query="Alice Acme", query_embedding=unit(rng)),
                     lambda: db.recall_from_packs_for([pid], query="Alice works", top_k=5),
                     lambda: db.recall_with_response(query="Alice", query_embedding=unit(rng)),
                     db.pack_context, db.mounted_packs):
            log.write("call\n")
            log.flush()
            try:
                call()
            except SystemError:
                raise
            except Exception:
                pass
        db.unmount_pack(pid)
        os.unlink(path)
    db.close()
    return "%d rounds, %d mounted" % (rounds, mounted)


# Driver --------------------------------------------------------------------

def one(seed, calls, log_path):
    import korvanedb
    log_path = os.path.abspath(log_path)
    tmp = tempfile.mkdtemp(prefix="korvanedb-fuzz")
    # Path arguments may be any text ("a", "%"), and sealing a pack to one
    # is a valid call: keep such files out of the caller's directory.
    os.chdir(tmp)
    try:
        with open(log_path, "w") as log:
            kind = seed % 4
            if kind == 2:
                print(pack_run(korvanedb, seed, max(1, calls // 50), log, tmp))
            else:
                print(ApiFuzz(korvanedb, seed, tmp).run(calls, log, corrupt=kind == 1))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", default="1-200", help="a range FIRST-LAST")
    ap.add_argument("--calls", type=int, default=3000, help="calls per seed")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--logs", default=None, help="keep the logs here (default: a temporary dir)")
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.one is not None:
        one(a.one, a.calls, a.log)
        return 0
    first, last = (int(x) for x in a.seeds.split("-"))
    logs = os.path.abspath(a.logs or tempfile.mkdtemp(prefix="korvanedb-fuzz-logs"))
    os.makedirs(logs, exist_ok=True)

    def run(seed):
        log = os.path.join(logs, "%d.log" % seed)
        p = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", str(seed),
                            "--calls", str(a.calls), "--log", log],
                           capture_output=True, text=True)
        return seed, p.returncode, p.stdout + p.stderr, log

    failed = 0
    with ThreadPoolExecutor(a.jobs) as pool:
        for seed, rc, out, log in pool.map(run, range(first, last + 1)):
            if rc != 0:
                failed += 1
                # A child that died before its first call leaves no log.
                last_call = "(no log)"
                if os.path.exists(log):
                    with open(log) as f:
                        last_call = (f.readlines() or ["(none)"])[-1].strip()
                print("seed %d: exit status %d; last call: %s" % (seed, rc, last_call[:300]))
                print("  " + "\n  ".join(out.strip().splitlines()[-8:]))
    print("%d seeds, %d failed; logs in %s" % (last - first + 1, failed, logs))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
