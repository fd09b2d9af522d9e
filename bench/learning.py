"""Learning cycle: time of `run_learning` (load the labelled episodes, fit by
coordinate search, judge on the held-out slice) at 1k, 10k and 50k episodes,
beside numpy evaluating the same pairwise loss once over the same rows.

The fit evaluates the training loss at most 121 times, so the cycle should
cost about that many numpy evaluations plus the load, and grow no faster
than linearly in episodes. Run: python bench/learning.py [sizes...]
"""
import json
import sys
import time

import numpy as np

import korvanedb

LN_BOOST = 0.2623642644674919
SEEDED = dict(w_sim=0.5, w_decay=0.2, w_recency=0.3, gate_tau=0.25, alpha_imp=0.8, keyword_boost=0.31)
# Rows per episode: one positive and two negatives, so two pairs each.
ROWS = 3


def build(db, episodes):
    """Writes the impressions and explicit labels of `episodes` recalls."""
    rnd = "(abs(random()) % 1000) / 1000.0"
    db._conn.executescript(
        f"""
        WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < {episodes * ROWS - 1})
        INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency,
            f_importance, f_valence, keyword_boosted, score, weight_generation, created_at)
        SELECT printf('ep%08d', n / {ROWS}), 'r' || (n % 997), n % {ROWS}, {rnd}, {rnd}, {rnd},
            {rnd}, {rnd} * 2 - 1, abs(random()) % 2, 0, 0, 1000 + n / {ROWS} FROM seq;
        INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at)
        SELECT episode_id || rid, episode_id, rid, 'explicit', CASE rank WHEN 0 THEN 1 ELSE -1 END,
            1.0, created_at + 1 FROM recall_impressions;
        """
    )


def load_rows(db):
    rows = db._conn.execute(
        "SELECT i.f_similarity, i.f_decay, i.f_recency, i.f_importance, i.f_valence, "
        "i.keyword_boosted, l.polarity FROM ranking_labels l JOIN recall_impressions i ON "
        "i.episode_id = l.episode_id AND i.rid = l.rid ORDER BY i.episode_id, i.rank"
    ).fetchall()
    return np.array([list(r.values()) for r in rows], dtype=np.float64)


def numpy_loss(w, x):
    """The same score and weighted pairwise logistic loss, vectorised: every
    episode is [positive, negative, negative] with pair weights 1/2 each."""
    s, d, r, imp, v, kw = (x[:, i] for i in range(6))
    g = 1.0 / (1.0 + np.exp(-12.0 * (s - w["gate_tau"])))
    fresh = np.clip((w["w_decay"] * d + w["w_recency"] * r) / max(w["w_decay"] + w["w_recency"], 1e-9), 0, 1)
    a = min(1.0, max(0.0, w["alpha_imp"] / 0.8 * 0.4))
    b = 0.22 * fresh + a * np.clip(imp, 0, 1) * g
    n = a + 0.22 + 0.38
    if n > 1:
        b = b / n
    u = np.maximum(v, -1.0)
    val = np.where(u > 1, 1.3, 1 + 0.3 * np.abs(u))
    score = w["w_sim"] * s * np.exp(b * LN_BOOST) * val + kw * np.maximum(1 - s, 0.2) * w["keyword_boost"]
    score = score.reshape(-1, ROWS)
    diff = score[:, :1] - score[:, 1:]
    loss = np.where(diff > 0, np.log1p(np.exp(-diff)), np.log1p(np.exp(diff)) - diff)
    return float(loss.mean())


def main(sizes):
    print(f"{'episodes':>9} {'cycle s':>9} {'us/episode':>11} {'numpy loss s':>13} {'cycle/numpy':>12}  outcome")
    base = None
    for episodes in sizes:
        db = korvanedb.KorvaneDB(embedding_dim=8)
        build(db, episodes)
        x = load_rows(db)
        assert len(x) == episodes * ROWS
        t0 = time.perf_counter()
        loss = numpy_loss(SEEDED, x)
        t_np = time.perf_counter() - t0
        t0 = time.perf_counter()
        report = db.run_learning()
        t_cycle = time.perf_counter() - t0
        per = t_cycle / episodes * 1e6
        base = base or per
        report = json.loads(report)
        # The champion's held-out loss, recomputed by numpy on the newest
        # max(10, n/4) episodes (ids and times rise together here).
        v = max(10, episodes // 4)
        check = abs(numpy_loss(SEEDED, x[-v * ROWS:]) - report["champion_validation_loss"])
        print(f"{episodes:>9} {t_cycle:>9.3f} {per:>11.1f} {t_np:>13.5f} {t_cycle / t_np:>12.0f}  "
              f"{report['outcome']} (numpy loss {loss:.4f}; held-out loss differs by {check:.1e})")
        db.close()
    print("growth: time per episode at the largest size is "
          f"{per / base:.2f}x that at the smallest (1.00x = linear)")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 10000, 50000])
