// The migration texts, one per schema version step.
//
// These are history: each text creates tables in the shape they had at its
// version (later steps add the rest), so a text is never edited once it has
// shipped; a schema change is a new step plus the schema text. Creates use IF
// NOT EXISTS and drops IF EXISTS where a replay could meet the object already
// made or gone; the runner skips the remaining already-applied errors.
#include "engine/store/migrations.h"

#include <array>

namespace korvane {
namespace {

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-NULL default, so origin_actor and
// applied carry one, while hlc and embedding_hash stay nullable. Rows logged before the upgrade
// therefore read as 'local' and already applied, with no clock value. The default of 1 also keeps
// them out of the partial indexes that steps 23 and 37 build on applied = 0. Both indexes name new
// columns, so they must follow the ALTERs.
constexpr std::string_view kV1ToV2 = R"sql(
ALTER TABLE oplog ADD COLUMN hlc BLOB;
ALTER TABLE oplog ADD COLUMN embedding_hash BLOB;
ALTER TABLE oplog ADD COLUMN origin_actor TEXT NOT NULL DEFAULT 'local';
ALTER TABLE oplog ADD COLUMN applied INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);
CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    PRIMARY KEY (consolidation_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);
)sql";

// Detection columns are NOT NULL and resolution columns are nullable, so a conflict is inserted
// when found and completed later in the same row. A writer may leave out priority and status,
// which become 'medium' and 'open', but has to supply hlc and origin_actor. The status and type
// values are not limited by a CHECK, and memory_a and memory_b have no foreign key, so deleting a
// memory neither fails because of a conflict row nor removes it.
constexpr std::string_view kV2ToV3 = R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
    conflict_id TEXT PRIMARY KEY,
    conflict_type TEXT NOT NULL,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    memory_a TEXT NOT NULL,
    memory_b TEXT NOT NULL,
    entity TEXT,
    rel_type TEXT,
    detected_at REAL NOT NULL,
    detected_by TEXT NOT NULL,
    detection_reason TEXT NOT NULL,
    resolved_at REAL,
    resolved_by TEXT,
    strategy TEXT,
    winner_rid TEXT,
    resolution_note TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
CREATE INDEX IF NOT EXISTS idx_conflicts_type ON conflicts(conflict_type);
CREATE INDEX IF NOT EXISTS idx_conflicts_priority ON conflicts(priority);
CREATE INDEX IF NOT EXISTS idx_conflicts_entity ON conflicts(entity);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_a ON conflicts(memory_a);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_b ON conflicts(memory_b);
)sql";

// The columns source_rids, evidence_rids and entity_names hold JSON arrays as text. Step 6 reads
// them by these names to fill its join tables, and it skips rows equal to the literal '[]', which
// is the default given here. Renaming a column or changing that default would have to be matched
// there. The lifecycle times in trigger_log are nullable because a trigger starts as 'pending' and
// gets them one after another.
constexpr std::string_view kV3ToV4 = R"sql(
CREATE TABLE IF NOT EXISTS trigger_log (
    trigger_id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    urgency REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    reason TEXT NOT NULL,
    suggested_action TEXT NOT NULL,
    source_rids TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    delivered_at REAL,
    acknowledged_at REAL,
    acted_at REAL,
    expires_at REAL,
    cooldown_key TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trigger_log_status ON trigger_log(status);
CREATE INDEX IF NOT EXISTS idx_trigger_log_type ON trigger_log(trigger_type);
CREATE INDEX IF NOT EXISTS idx_trigger_log_created ON trigger_log(created_at);
CREATE INDEX IF NOT EXISTS idx_trigger_log_cooldown ON trigger_log(cooldown_key);
CREATE INDEX IF NOT EXISTS idx_trigger_log_urgency ON trigger_log(urgency DESC);
CREATE TABLE IF NOT EXISTS patterns (
    pattern_id TEXT PRIMARY KEY,
    pattern_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    confidence REAL NOT NULL,
    description TEXT NOT NULL,
    evidence_rids TEXT NOT NULL DEFAULT '[]',
    entity_names TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    first_seen REAL NOT NULL,
    last_confirmed REAL NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 1,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_status ON patterns(status);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence DESC);
)sql";

// The composite key admits a memory and entity pair once, so linking the same pair again needs
// INSERT OR IGNORE or fails. Its leading column is the memory, which is why finding the memories
// of an entity needs the index on entity_name. Nothing is backfilled: memories stored before this
// step have no link rows when it ends. There is no foreign key either, so deleting a memory leaves
// its links behind unless the caller removes them.
constexpr std::string_view kV4ToV5 = R"sql(
CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
)sql";

// Existing memories take the tier 'hot' from the default, with no UPDATE. If the step runs again,
// the ALTER fails as a whole with "duplicate column name" and is skipped, so a memory that has
// since moved to another tier keeps it. An explicit UPDATE to 'hot' here would undo such moves on
// each replay.
constexpr std::string_view kV5ToV6 = R"sql(
ALTER TABLE memories ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'hot';
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
)sql";

// The full-text index is filled from the rows already stored; the join
// tables from the JSON arrays kept beside them (a malformed array is left
// alone rather than failing every open of the store).
constexpr std::string_view kV6ToV7 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts
    USING fts5(text, content=memories, content_rowid=rowid);
INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');
CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_delete BEFORE DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF text ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TABLE IF NOT EXISTS trigger_source_rids (
    trigger_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (trigger_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid);
CREATE TABLE IF NOT EXISTS pattern_evidence (
    pattern_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (pattern_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_pattern_evidence_rid ON pattern_evidence(rid);
CREATE TABLE IF NOT EXISTS pattern_entities (
    pattern_id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (pattern_id, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_pattern_entities_entity ON pattern_entities(entity_name);
INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid)
    SELECT t.trigger_id, j.value FROM trigger_log t, json_each(t.source_rids) j
    WHERE t.source_rids IS NOT NULL AND t.source_rids != '[]' AND json_valid(t.source_rids);
INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid)
    SELECT p.pattern_id, j.value FROM patterns p, json_each(p.evidence_rids) j
    WHERE p.evidence_rids IS NOT NULL AND p.evidence_rids != '[]' AND json_valid(p.evidence_rids);
INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name)
    SELECT p.pattern_id, j.value FROM patterns p, json_each(p.entity_names) j
    WHERE p.entity_names IS NOT NULL AND p.entity_names != '[]' AND json_valid(p.entity_names);
)sql";

// Memories from before namespaces all land in 'default', the same word that sessions, claims and
// entity_aliases use as their column default in later steps, so rows written without a namespace
// still match across those tables. Steps 12, 47 and 49 build indexes that lead with this column
// and step 36 builds a unique one containing it, so this step has to run before them.
constexpr std::string_view kV7ToV8 = R"sql(
ALTER TABLE memories ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
)sql";

// Counting starts at the upgrade: an existing memory reads 0 however often it was used before. NOT
// NULL with a zero default lets a writer use access_count + 1 directly, whereas on a NULL the sum
// would stay NULL. A replay skips the ALTER and so does not set the counts back.
constexpr std::string_view kV8ToV9 = R"sql(
ALTER TABLE memories ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
)sql";

// The CHECK on id limits learned_weights to one row: id 2 fails the CHECK and a second id 1 fails
// the primary key. The seed names only id, so the weights come from the column defaults, where
// w_sim, w_decay and w_recency add up to 0.50 + 0.20 + 0.30 = 1.00. OR IGNORE leaves a row that
// already exists as it is. Step 40 writes the same six numbers out again, and it wraps generation
// in COALESCE because that column may be NULL.
constexpr std::string_view kV9ToV10 = R"sql(
ALTER TABLE memories ADD COLUMN certainty REAL NOT NULL DEFAULT 0.8;
ALTER TABLE memories ADD COLUMN domain TEXT NOT NULL DEFAULT 'general';
ALTER TABLE memories ADD COLUMN source TEXT NOT NULL DEFAULT 'user';
ALTER TABLE memories ADD COLUMN emotional_state TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);
CREATE TABLE IF NOT EXISTS recall_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_text TEXT,
    query_embedding BLOB,
    rid TEXT NOT NULL,
    feedback TEXT NOT NULL,
    score_at_retrieval REAL,
    rank_at_retrieval INTEGER,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_created ON recall_feedback(created_at);
CREATE TABLE IF NOT EXISTS learned_weights (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    w_sim REAL NOT NULL DEFAULT 0.50,
    w_decay REAL NOT NULL DEFAULT 0.20,
    w_recency REAL NOT NULL DEFAULT 0.30,
    gate_tau REAL NOT NULL DEFAULT 0.25,
    alpha_imp REAL NOT NULL DEFAULT 0.80,
    keyword_boost REAL NOT NULL DEFAULT 0.31,
    updated_at REAL,
    feedback_count INTEGER DEFAULT 0,
    generation INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO learned_weights (id) VALUES (1);
)sql";

// OR IGNORE works per row on the trait_name key: a replay leaves a trait whose score has moved
// alone and inserts just the names that are absent. For example, with 'warmth' at 0.7 and 'depth'
// deleted, running the text again keeps 0.7 and brings 'depth' back at 0.5. A seeded 0.5 can be
// told from a measured 0.5 by its sample_count of 0 and confidence of 0.0.
constexpr std::string_view kV10ToV11 = R"sql(
CREATE TABLE IF NOT EXISTS personality_traits (
    trait_name TEXT PRIMARY KEY,
    score REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0.0
);
INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at)
VALUES ('warmth', 0.5, 0.0, 0, 0.0),
       ('depth', 0.5, 0.0, 0, 0.0),
       ('energy', 0.5, 0.0, 0, 0.0),
       ('attentiveness', 0.5, 0.0, 0, 0.0);
)sql";

// The edge key includes kind, so two nodes can be joined by several edges of different kinds but
// by one edge of each kind per direction. The key starts with src_id, hence the separate index for
// lookups by dst_id. Edges have no foreign key to nodes, so the writer keeps the two tables
// consistent. Units differ within a row of cognitive_nodes: last_updated_ms is an integer,
// created_at is a REAL. Both are required and have no default.
constexpr std::string_view kV11ToV12 = R"sql(
CREATE TABLE IF NOT EXISTS cognitive_nodes (
    node_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    activation REAL NOT NULL DEFAULT 0.0,
    salience REAL NOT NULL DEFAULT 0.5,
    persistence REAL NOT NULL DEFAULT 0.5,
    valence REAL NOT NULL DEFAULT 0.0,
    urgency REAL NOT NULL DEFAULT 0.0,
    novelty REAL NOT NULL DEFAULT 1.0,
    volatility REAL NOT NULL DEFAULT 0.1,
    provenance TEXT NOT NULL DEFAULT 'observed',
    evidence_count INTEGER NOT NULL DEFAULT 1,
    last_updated_ms INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT
);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_kind ON cognitive_nodes(kind);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_activation ON cognitive_nodes(activation);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_urgency ON cognitive_nodes(urgency);
CREATE TABLE IF NOT EXISTS cognitive_edges (
    src_id INTEGER NOT NULL,
    dst_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.5,
    observation_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    last_confirmed_ms INTEGER NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT,
    PRIMARY KEY (src_id, dst_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_dst ON cognitive_edges(dst_id);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_kind ON cognitive_edges(kind);
CREATE TABLE IF NOT EXISTS cognitive_node_hwm (
    kind TEXT PRIMARY KEY,
    high_water_mark INTEGER NOT NULL DEFAULT 0
);
)sql";

// The partial unique index allows one 'active' session per namespace and client, and any number of
// sessions in other states. A second active insert for the same pair fails until the first row's
// status has changed, so a caller must end the old session before it starts the next. The index on
// memories(namespace, session_id) needs the namespace column of step 7 as well as the session_id
// added just above it.
constexpr std::string_view kV12ToV13 = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    session_id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL DEFAULT 'default',
    client_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at REAL NOT NULL,
    ended_at REAL,
    summary TEXT,
    avg_valence REAL,
    memory_count INTEGER NOT NULL DEFAULT 0,
    topics TEXT NOT NULL DEFAULT '[]',
    metadata TEXT NOT NULL DEFAULT '{}',
    hlc BLOB,
    origin_actor TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active
    ON sessions(namespace, client_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_sessions_client_started
    ON sessions(namespace, client_id, started_at DESC);
ALTER TABLE memories ADD COLUMN session_id TEXT;
ALTER TABLE memories ADD COLUMN due_at REAL;
ALTER TABLE memories ADD COLUMN temporal_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at)
    WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
)sql";

// With foreign keys enforced, a category has to be inserted before its members, and deleting one
// that still has members is refused, since the reference gives no ON DELETE action. The unique key
// is per category: the same token_normalized may appear in two categories but once in each. That
// key leads with category_id, so finding a token across categories relies on
// idx_sub_members_token. The confidence bounds are inclusive: 0.0 and 1.0 pass, 1.01 is refused.
constexpr std::string_view kV13ToV14 = R"sql(
CREATE TABLE IF NOT EXISTS substitution_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    conflict_mode TEXT NOT NULL DEFAULT 'exclusive',
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS substitution_members (
    id TEXT PRIMARY KEY,
    category_id TEXT NOT NULL REFERENCES substitution_categories(id),
    token_normalized TEXT NOT NULL,
    token_display TEXT NOT NULL,
    confidence REAL NOT NULL CHECK (confidence >= 0.0 AND confidence <= 1.0),
    source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    context_hint TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (category_id, token_normalized)
);
CREATE INDEX IF NOT EXISTS idx_sub_members_token ON substitution_members(token_normalized);
CREATE INDEX IF NOT EXISTS idx_sub_members_category ON substitution_members(category_id);
CREATE INDEX IF NOT EXISTS idx_sub_members_source_status ON substitution_members(source, status);
CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name);
)sql";

// Claim qualifiers on the older edge table (renamed to `claims` at 16 -> 17).
constexpr std::string_view kV14ToV15 = R"sql(
ALTER TABLE edges ADD COLUMN polarity INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edges ADD COLUMN modality TEXT NOT NULL DEFAULT 'asserted';
ALTER TABLE edges ADD COLUMN valid_from REAL;
ALTER TABLE edges ADD COLUMN valid_to REAL;
ALTER TABLE edges ADD COLUMN extractor TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE edges ADD COLUMN extractor_version TEXT;
ALTER TABLE edges ADD COLUMN confidence_band TEXT NOT NULL DEFAULT 'medium';
ALTER TABLE edges ADD COLUMN source_memory_rid TEXT;
ALTER TABLE edges ADD COLUMN span_start INTEGER;
ALTER TABLE edges ADD COLUMN span_end INTEGER;
ALTER TABLE edges ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (alias, namespace)
);
CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);
)sql";

// The seeds fall into three groups: five relations that require time (severity 'medium'), three
// that allow overlap ('low') and four with neither flag ('high'). The insert leaves out
// uniqueness_scope and qualifier_exceptions, so they become '["dst"]' and NULL. All sit under
// namespace '*', and because namespace is part of the key, a row for a named namespace can be
// added beside a seed. OR IGNORE keeps a seed that has been edited, so a changed value here does
// not reach stores that already hold the row.
constexpr std::string_view kV15ToV16 = R"sql(
CREATE TABLE IF NOT EXISTS relation_policies (
    relation_type TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT '*',
    uniqueness_scope TEXT NOT NULL DEFAULT '["dst"]',
    overlap_allowed INTEGER NOT NULL DEFAULT 0,
    temporal_required INTEGER NOT NULL DEFAULT 0,
    missing_time_severity TEXT NOT NULL DEFAULT 'medium',
    qualifier_exceptions TEXT,
    PRIMARY KEY (relation_type, namespace)
);
INSERT OR IGNORE INTO relation_policies
    (relation_type, namespace, overlap_allowed, temporal_required, missing_time_severity)
VALUES ('ceo_of', '*', 0, 1, 'medium'),
       ('cto_of', '*', 0, 1, 'medium'),
       ('cfo_of', '*', 0, 1, 'medium'),
       ('founded', '*', 1, 0, 'low'),
       ('leads', '*', 0, 1, 'medium'),
       ('works_at', '*', 1, 0, 'low'),
       ('born_in', '*', 0, 0, 'high'),
       ('headquartered_in', '*', 0, 0, 'high'),
       ('married_to', '*', 0, 1, 'medium'),
       ('acquired', '*', 0, 0, 'high'),
       ('subsidiary_of', '*', 0, 0, 'high'),
       ('speaks', '*', 1, 0, 'low');
)sql";

// On a replay `edges` is already the view: the rename meets "there is
// already another table ..." and the column rename "no such column".
constexpr std::string_view kV16ToV17 = R"sql(
ALTER TABLE edges RENAME TO claims;
ALTER TABLE claims RENAME COLUMN edge_id TO claim_id;
CREATE VIEW IF NOT EXISTS edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// Rebuilds the ledger with its uniqueness key. Rows that collide on the key
// are the same statement from the same extractor; the copy keeps one of them
// (a live row before a retracted one, then the oldest) instead of refusing
// the upgrade forever.
constexpr std::string_view kV17ToV18 = R"sql(
DROP VIEW IF EXISTS edges;
CREATE TABLE claims_new (
    claim_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    polarity INTEGER NOT NULL DEFAULT 1,
    modality TEXT NOT NULL DEFAULT 'asserted',
    valid_from REAL,
    valid_to REAL,
    extractor TEXT NOT NULL DEFAULT 'manual',
    extractor_version TEXT,
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source_memory_rid TEXT,
    span_start INTEGER,
    span_end INTEGER,
    namespace TEXT NOT NULL DEFAULT 'default',
    UNIQUE (src, dst, rel_type, extractor, polarity, namespace)
);
INSERT OR IGNORE INTO claims_new (claim_id, src, dst, rel_type, weight, created_at, tombstoned,
    polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band,
    source_memory_rid, span_start, span_end, namespace)
SELECT claim_id, src, dst, rel_type, weight, created_at, tombstoned,
    polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band,
    source_memory_rid, span_start, span_end, namespace
FROM claims ORDER BY tombstoned, created_at, rowid;
DROP TABLE claims;
ALTER TABLE claims_new RENAME TO claims;
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
CREATE VIEW IF NOT EXISTS edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// The reasoning substrate, and one proposition per live (src, rel_type, dst,
// namespace) for the claims already stored.
constexpr std::string_view kV18ToV19 = R"sql(
CREATE TABLE IF NOT EXISTS propositions (
    proposition_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    dst TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    created_at REAL NOT NULL,
    UNIQUE (src, rel_type, dst, namespace)
);
CREATE INDEX IF NOT EXISTS idx_propositions_src ON propositions(src);
CREATE INDEX IF NOT EXISTS idx_propositions_dst ON propositions(dst);
CREATE INDEX IF NOT EXISTS idx_propositions_rel ON propositions(rel_type);
CREATE TABLE IF NOT EXISTS variables (
    variable_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    value_space TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_dims TEXT NOT NULL DEFAULT '[]',
    manipulable INTEGER NOT NULL DEFAULT 0,
    actionability TEXT,
    created_at REAL NOT NULL,
    UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_variables_ns ON variables(namespace);
CREATE INDEX IF NOT EXISTS idx_variables_scope ON variables(scope);
CREATE TABLE IF NOT EXISTS state_assertions (
    state_id TEXT PRIMARY KEY,
    variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    value TEXT NOT NULL,
    valid_from REAL NOT NULL,
    valid_to REAL,
    context_values TEXT NOT NULL DEFAULT '{}',
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source TEXT NOT NULL,
    source_memory_rid TEXT,
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_state_var ON state_assertions(variable_id);
CREATE INDEX IF NOT EXISTS idx_state_valid ON state_assertions(valid_from, valid_to);
CREATE INDEX IF NOT EXISTS idx_state_ns ON state_assertions(namespace);
CREATE TABLE IF NOT EXISTS rule_edges (
    rule_id TEXT PRIMARY KEY,
    parent_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    child_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    edge_type TEXT NOT NULL
        CHECK (edge_type IN ('causal_promotes', 'causal_inhibits', 'requires')),
    direction_confidence TEXT NOT NULL,
    lag_min_seconds REAL,
    lag_max_seconds REAL,
    persistence TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_qualifier TEXT,
    source TEXT NOT NULL,
    source_evidence_rids TEXT NOT NULL DEFAULT '[]',
    namespace TEXT NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rule_parent ON rule_edges(parent_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_child ON rule_edges(child_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_type ON rule_edges(edge_type);
CREATE TABLE IF NOT EXISTS scenario_specs (
    spec_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL,
    assumptions TEXT NOT NULL,
    created_by TEXT,
    engine_version TEXT,
    created_at REAL NOT NULL,
    UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_scenario_ns ON scenario_specs(namespace);
ALTER TABLE claims ADD COLUMN proposition_id TEXT;
CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);
INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at)
SELECT lower(hex(randomblob(16))), src, rel_type, dst, namespace, strftime('%s', 'now') * 1.0
FROM (SELECT DISTINCT src, rel_type, dst, namespace FROM claims WHERE tombstoned = 0);
UPDATE claims SET proposition_id = (
    SELECT p.proposition_id FROM propositions p
    WHERE p.src = claims.src AND p.rel_type = claims.rel_type
      AND p.dst = claims.dst AND p.namespace = claims.namespace)
WHERE tombstoned = 0 AND proposition_id IS NULL;
)sql";

// The key of mobility_state ends in snapshot_ts, so each computation can add a row and earlier
// snapshots stay; a reader wanting the current state has to pick the newest. The measures are
// nullable, which keeps "not computed" apart from 0.0. The foreign key needs the propositions
// table from step 18 and blocks deleting a proposition that has snapshots. In actor_profile the
// type is not part of the key, so an actor has one type per regime. Claims already stored take the
// four column defaults.
constexpr std::string_view kV19ToV20 = R"sql(
CREATE TABLE IF NOT EXISTS mobility_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    snapshot_ts REAL NOT NULL,
    support_mass REAL,
    attack_mass REAL,
    source_diversity REAL,
    effective_independence REAL,
    temporal_coherence REAL,
    transportability REAL,
    mutability REAL,
    load_bearingness REAL,
    modality_consilience REAL,
    self_gen_local REAL,
    self_gen_ancestral REAL,
    contamination_risk REAL,
    novelty_isolation REAL,
    tier_write_components TEXT NOT NULL DEFAULT '[]',
    tier_read_components TEXT NOT NULL DEFAULT '[]',
    tier_bg_components TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
CREATE TABLE IF NOT EXISTS actor_profile (
    actor_id TEXT NOT NULL,
    actor_type TEXT NOT NULL CHECK (actor_type IN ('source', 'extractor', 'summarizer',
        'cognitive_move', 'self_mode', 'agent')),
    regime TEXT NOT NULL DEFAULT 'default',
    corroboration_rate REAL,
    contradiction_hazard REAL,
    independence_contribution REAL,
    latency_p50_ms REAL,
    latency_p99_ms REAL,
    repairability REAL,
    bias_signature TEXT,
    value_alignment_risk REAL,
    last_updated REAL NOT NULL,
    update_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (actor_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_actor_type ON actor_profile(actor_type);
CREATE INDEX IF NOT EXISTS idx_actor_updated ON actor_profile(last_updated);
CREATE TABLE IF NOT EXISTS compression_artifact (
    artifact_id TEXT PRIMARY KEY,
    source_span_json TEXT NOT NULL,
    abstraction_operator TEXT NOT NULL,
    operator_version TEXT,
    known_omissions TEXT NOT NULL DEFAULT '[]',
    uncertainty_distortion REAL,
    dependency_impact REAL,
    reversibility_pointer TEXT NOT NULL,
    compression_drift_score REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'active'
        CHECK (status IN ('active', 'demoted', 'expired', 'rebuilding')),
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_drift_check_at REAL
);
CREATE INDEX IF NOT EXISTS idx_compression_ns ON compression_artifact(namespace);
CREATE INDEX IF NOT EXISTS idx_compression_status ON compression_artifact(status);
ALTER TABLE claims ADD COLUMN regime_tag TEXT NOT NULL DEFAULT 'default';
ALTER TABLE claims ADD COLUMN self_generated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE claims ADD COLUMN source_lineage TEXT NOT NULL DEFAULT '[]';
ALTER TABLE claims ADD COLUMN modality_signal TEXT NOT NULL DEFAULT 'text';
)sql";

// Snapshots taken before this step get 'stale_formula' as their status, so the upgrade marks them
// as outdated without an UPDATE. On a replay the ALTER is skipped, and a snapshot that has been
// recomputed since keeps its newer status. The column has no CHECK here, unlike state_status in
// contest_state, so the writer is what limits its values. Note that computed_at is an INTEGER
// while snapshot_ts in the same table is a REAL.
constexpr std::string_view kV20ToV21 = R"sql(
ALTER TABLE mobility_state ADD COLUMN formula_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE mobility_state ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE mobility_state ADD COLUMN live_claim_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mobility_state ADD COLUMN state_status TEXT NOT NULL DEFAULT 'stale_formula';
ALTER TABLE mobility_state ADD COLUMN computed_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);
)sql";

// Unlike mobility_state, the key holds no timestamp, so a proposition has one row per regime and a
// recomputation overwrites it. Nearly every column has a default, so inserting just a
// proposition_id gives a valid row with zero counts that is marked 'stale_formula' until it is
// computed. The CHECK admits four statuses. Allowing a fifth takes a new step, because editing the
// text here does not alter tables that already exist.
constexpr std::string_view kV21ToV22 = R"sql(
CREATE TABLE IF NOT EXISTS contest_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    support_mass REAL NOT NULL DEFAULT 0.0,
    attack_mass REAL NOT NULL DEFAULT 0.0,
    support_effective_independence REAL NOT NULL DEFAULT 0.0,
    attack_effective_independence REAL NOT NULL DEFAULT 0.0,
    support_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    attack_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    same_source_opposite_polarity_count INTEGER NOT NULL DEFAULT 0,
    same_artifact_extractor_polarity_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_overlap_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_separable_opposition_count INTEGER NOT NULL DEFAULT 0,
    referent_schema_heterogeneity_count INTEGER NOT NULL DEFAULT 0,
    heuristic_flags INTEGER NOT NULL DEFAULT 0,
    derivation_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula'
        CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_contest_flags ON contest_state(heuristic_flags);
CREATE INDEX IF NOT EXISTS idx_contest_status ON contest_state(state_status);
)sql";

// Five of these tables reference move_events, so the event row has to be written first and cannot
// be deleted while such rows remain. The claim_id columns are not foreign keys, so an edge may
// name a claim that is gone. The role is part of the input and output keys: one claim can serve a
// move in two roles, once in each. A correction is a row of its own and leaves the original event
// as recorded. Moves are not tied to move_type_registry, so an unregistered move_type is accepted.
constexpr std::string_view kV22ToV23 = R"sql(
CREATE TABLE IF NOT EXISTS move_events (
    move_id TEXT PRIMARY KEY,
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    context_regime TEXT NOT NULL DEFAULT 'default',
    observability TEXT NOT NULL
        CHECK (observability IN ('observed', 'self_reported', 'inferred')),
    inference_confidence REAL,
    inference_basis_json TEXT,
    dependencies_json TEXT NOT NULL DEFAULT '[]',
    cost_tokens INTEGER,
    cost_latency_ms INTEGER,
    cost_memory_reads INTEGER,
    yield_json TEXT NOT NULL DEFAULT '{}',
    posthoc_outcome TEXT CHECK (posthoc_outcome IS NULL
        OR posthoc_outcome IN ('corroborated', 'retracted', 'harmful_side_effect')),
    posthoc_recorded_at REAL,
    expected_evaluation_horizon_ms INTEGER,
    mobility_state_hash_at_move TEXT,
    contest_state_hash_at_move TEXT,
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_move_type_time ON move_events(move_type, created_at);
CREATE INDEX IF NOT EXISTS idx_move_actor_time ON move_events(actor_id, created_at);
CREATE INDEX IF NOT EXISTS idx_move_regime_time ON move_events(context_regime, created_at);
CREATE TABLE IF NOT EXISTS move_input_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    input_role TEXT NOT NULL DEFAULT 'input',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, input_role)
);
CREATE INDEX IF NOT EXISTS idx_move_input_claim ON move_input_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_output_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    output_role TEXT NOT NULL DEFAULT 'output',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, output_role)
);
CREATE INDEX IF NOT EXISTS idx_move_output_claim ON move_output_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_side_effect_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    effect_kind TEXT NOT NULL,
    PRIMARY KEY (move_id, claim_id, effect_kind)
);
CREATE INDEX IF NOT EXISTS idx_move_side_effect_claim ON move_side_effect_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_correction_event (
    correction_id TEXT PRIMARY KEY,
    original_move_id TEXT NOT NULL REFERENCES move_events(move_id),
    corrected_move_type TEXT,
    corrected_operator_version TEXT,
    corrected_context_regime TEXT,
    correction_reason TEXT NOT NULL,
    corrected_by_actor_id TEXT NOT NULL,
    corrected_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_correction_original ON move_correction_event(original_move_id);
CREATE TABLE IF NOT EXISTS move_adversarial_instance (
    instance_id TEXT PRIMARY KEY,
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'rejected')),
    discovered_via TEXT NOT NULL CHECK (discovered_via IN
        ('contradiction', 'retraction', 'calibration_signal', 'human_audit')),
    traced_root_cause TEXT,
    generalized_lesson TEXT,
    lesson_scope_json TEXT,
    curation_actor_id TEXT,
    discovered_at REAL NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_adv_move ON move_adversarial_instance(move_id);
CREATE INDEX IF NOT EXISTS idx_adv_status ON move_adversarial_instance(status);
CREATE INDEX IF NOT EXISTS idx_adv_discovered_via ON move_adversarial_instance(discovered_via);
CREATE TABLE IF NOT EXISTS move_type_registry (
    move_type TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'active'
        CHECK (status IN ('proposed', 'active', 'deprecated')),
    description TEXT,
    introduced_at REAL NOT NULL,
    deprecated_at REAL,
    default_expected_evaluation_horizon_ms INTEGER
);
CREATE TABLE IF NOT EXISTS inference_basis_registry (
    basis_type TEXT PRIMARY KEY,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active'
        CHECK (status IN ('proposed', 'active', 'deprecated'))
);
CREATE TABLE IF NOT EXISTS move_composition_rule (
    rule_id TEXT PRIMARY KEY,
    left_move_type TEXT NOT NULL,
    right_move_type TEXT NOT NULL,
    left_operator_version TEXT,
    right_operator_version TEXT,
    context_regime TEXT,
    rule_kind TEXT NOT NULL CHECK (rule_kind IN ('commutative', 'non_commutative',
        'idempotent', 'precondition_violation', 'approx_identity')),
    precondition_json TEXT,
    evidence_basis_json TEXT,
    provenance TEXT NOT NULL CHECK (provenance IN ('empirical', 'user_declared', 'inferred')),
    confidence REAL NOT NULL DEFAULT 0.5,
    created_at REAL NOT NULL,
    superseded_at REAL
);
CREATE INDEX IF NOT EXISTS idx_comp_rule_types
    ON move_composition_rule(left_move_type, right_move_type);
CREATE INDEX IF NOT EXISTS idx_comp_rule_regime ON move_composition_rule(context_regime);
CREATE TABLE IF NOT EXISTS move_type_profile (
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    context_regime TEXT NOT NULL,
    uses_count INTEGER NOT NULL DEFAULT 0,
    resolved_count INTEGER NOT NULL DEFAULT 0,
    corroborated_count INTEGER NOT NULL DEFAULT 0,
    retracted_count INTEGER NOT NULL DEFAULT 0,
    harmful_side_effect_count INTEGER NOT NULL DEFAULT 0,
    contradiction_introduction_rate REAL,
    avg_mobility_shift REAL,
    predictive_gain_avg REAL,
    calibration_gain_avg REAL,
    last_updated REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (move_type, operator_version, context_regime)
);
)sql";

// The index holds just the rows with applied = 0, so it stays as small as the backlog, and a query
// has to contain that condition for SQLite to use it. Step 37 replaces it with an ordered one. A
// replay that starts at or below this step creates the index again and drops it again later in the
// same run, which costs time but ends in the same schema. Operations logged earlier have a NULL
// embedding.
constexpr std::string_view kV23ToV24 = R"sql(
ALTER TABLE oplog ADD COLUMN embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_oplog_pending ON oplog(applied) WHERE applied = 0;
)sql";

// The backfill turns seconds into whole microseconds: a created_at of 1700000000.25 becomes
// 1700000000250000, and CAST cuts off what is left of a microsecond instead of rounding. The
// default 0 serves as the mark for "not filled yet", so a replay after an interruption touches
// only rows still at 0. The UPDATE does not set text, so the full-text update trigger of step 6
// stays quiet. Earlier memories keep a NULL embedding_model and are left out of its partial index.
constexpr std::string_view kV24ToV25 = R"sql(
ALTER TABLE memories ADD COLUMN tombstone_reason TEXT;
ALTER TABLE memories ADD COLUMN created_at_unix_micros INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memories ADD COLUMN embedding_model TEXT;
UPDATE memories SET created_at_unix_micros = CAST(created_at * 1000000 AS INTEGER)
WHERE created_at_unix_micros = 0;
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model)
    WHERE embedding_model IS NOT NULL;
)sql";

// The count is logged before the rows are normalised, so it says how many
// changed; it is written even when nothing did.
constexpr std::string_view kV25ToV26 = R"sql(
ALTER TABLE memories ADD COLUMN prior_rid TEXT;
ALTER TABLE memories ADD COLUMN resolution_kind TEXT;
ALTER TABLE memories ADD COLUMN dismissal_reason TEXT;
ALTER TABLE memories ADD COLUMN confidence_at_write REAL;
INSERT OR REPLACE INTO meta (key, value)
SELECT 'source_normalization_log_v26',
       'normalized ' || COUNT(*) || ' rows from non-enum source to user'
FROM memories WHERE source NOT IN ('user', 'inference', 'document', 'system');
UPDATE memories SET source = 'user'
WHERE source NOT IN ('user', 'inference', 'document', 'system');
CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid)
    WHERE prior_rid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind)
    WHERE resolution_kind IS NOT NULL;
)sql";

// A new vector and its model name get columns of their own beside the current ones, so both can
// exist in a row at once; NULL means nothing is staged. The two oplog columns are NULL for
// operations logged earlier. reembed_events declares no key, so a generation can have many rows,
// even several with the same phase, and nothing in the table refuses a duplicate. The index on
// oplog gives the operations of one generation in op_id order.
constexpr std::string_view kV26ToV27 = R"sql(
ALTER TABLE memories ADD COLUMN embedding_new BLOB;
ALTER TABLE memories ADD COLUMN embedding_new_model TEXT;
ALTER TABLE oplog ADD COLUMN embedding_model TEXT;
ALTER TABLE oplog ADD COLUMN applied_generation INTEGER;
CREATE TABLE IF NOT EXISTS reembed_events (
    generation INTEGER NOT NULL,
    phase TEXT NOT NULL,
    timestamp REAL NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation);
CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id);
)sql";

// Existing memories get NULL here, not 0, even though the active generation starts at '0'. A
// condition such as embedding_generation = 0 therefore misses them, and a query that wants them
// must test IS NULL. OR IGNORE matters on a replay: if active_generation has already reached '3',
// it stays '3', while OR REPLACE would set it back. The value is stored as text, so it has to be
// cast before it is compared as a number.
constexpr std::string_view kV27ToV28 = R"sql(
ALTER TABLE memories ADD COLUMN embedding_generation INTEGER;
CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation);
INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0');
)sql";

// The key is rid alone, so the log keeps one row per rid. op_type is stored but is not part of the
// key, so two operations of different types on the same rid compete for that row, and the second
// must replace it or be ignored. The index leads with source_actor and then applied_at, which
// serves reading what came from one actor in time order.
constexpr std::string_view kV28ToV29 = R"sql(
CREATE TABLE IF NOT EXISTS replication_apply_log (
    rid TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    source_actor TEXT NOT NULL,
    applied_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor
    ON replication_apply_log(source_actor, applied_at);
)sql";

// Each row keeps the values a record had before a change, and they are NOT NULL, so a writer must
// read the old text, metadata, importance and valence before overwriting them. Numbers count per
// record: 'a' and 'b' may both have revision 1, but a second revision 1 for 'a' is refused. Two
// writers that pick the same next number therefore cannot both succeed. Without a foreign key, the
// history stays when the record is deleted.
constexpr std::string_view kV29ToV30 = R"sql(
CREATE TABLE IF NOT EXISTS record_revisions (
    revision_id TEXT PRIMARY KEY,
    rid TEXT NOT NULL,
    revision_num INTEGER NOT NULL,
    prior_text TEXT NOT NULL,
    prior_metadata TEXT NOT NULL,
    prior_importance REAL NOT NULL,
    prior_valence REAL NOT NULL,
    reason TEXT NOT NULL,
    applied_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (rid, revision_num)
);
CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);
)sql";

// Uniqueness covers source, target and type but not status, so a link that is no longer 'active'
// still occupies its triple; making it active again means updating that row, since a plain insert
// fails. Links have a direction: a to b and b to a are two rows. The two indexes serve the two
// ends, each narrowing by type and then status. Rows do not reference memories, so deleting a
// record leaves its links in place.
constexpr std::string_view kV30ToV31 = R"sql(
CREATE TABLE IF NOT EXISTS record_links (
    link_id TEXT PRIMARY KEY,
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (source_rid, target_rid, link_type)
);
CREATE INDEX IF NOT EXISTS idx_record_links_source
    ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target
    ON record_links(target_rid, link_type, status);
)sql";

// SQLite's ADD COLUMN accepts a generated column only as VIRTUAL, not STORED. The json_valid guard
// is essential: json_extract raises an error on malformed JSON, and since both columns are
// indexed, one bad row would make building the index fail and such a row could not be written
// afterwards. With the guard, metadata of {"kind":"task"} gives 'task' and text that is not JSON
// gives NULL. The columns cannot be assigned; they change when metadata does.
constexpr std::string_view kV31ToV32 = R"sql(
ALTER TABLE memories ADD COLUMN kind TEXT GENERATED ALWAYS AS
    (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL;
ALTER TABLE memories ADD COLUMN drive_id TEXT GENERATED ALWAYS AS
    (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL;
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id);
)sql";

// The old demand table was keyed by the query alone; the schema text
// recreates it keyed by (namespace, query), and the old rows are discarded.
constexpr std::string_view kV32ToV33 = R"sql(
DROP TABLE IF EXISTS recall_demand;
)sql";

// Links made before this step become 'selected' through the default, so queries that filter on
// that state still find them. The new index puts selection_state ahead of status and stands beside
// the target index of step 30, which remains for lookups that do not name a selection state. The
// ALTER comes first because the index uses its column, and on a replay it is skipped, leaving
// states that were changed since.
constexpr std::string_view kV33ToV34 = R"sql(
ALTER TABLE record_links ADD COLUMN selection_state TEXT NOT NULL DEFAULT 'selected';
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel
    ON record_links(target_rid, link_type, selection_state, status);
)sql";

// One impression is kept per episode and record, with its ranking features required, so a writer
// has to supply all of them or the row is refused. Labels are unique per episode, record and
// source: the same result can hold up to three labels, one from each source, and they may
// disagree. A polarity of 0 is refused, just -1 and 1 pass. Labels have no foreign key to
// impressions, so either can be deleted without the other.
constexpr std::string_view kV34ToV35 = R"sql(
CREATE TABLE IF NOT EXISTS recall_impressions (
    episode_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    rank INTEGER NOT NULL,
    f_similarity REAL NOT NULL,
    f_decay REAL NOT NULL,
    f_recency REAL NOT NULL,
    f_importance REAL NOT NULL,
    f_valence REAL NOT NULL,
    keyword_boosted INTEGER NOT NULL DEFAULT 0,
    score REAL NOT NULL,
    weight_generation INTEGER NOT NULL,
    namespace TEXT,
    query_hash TEXT,
    created_at REAL NOT NULL,
    PRIMARY KEY (episode_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_impressions_rid ON recall_impressions(rid, created_at);
CREATE INDEX IF NOT EXISTS idx_impressions_created ON recall_impressions(created_at);
CREATE TABLE IF NOT EXISTS ranking_labels (
    label_id TEXT PRIMARY KEY,
    episode_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('explicit', 'rejected_refine', 'caller_used')),
    polarity INTEGER NOT NULL CHECK (polarity IN (-1, 1)),
    weight REAL NOT NULL,
    created_at REAL NOT NULL,
    UNIQUE (episode_id, rid, source)
);
CREATE INDEX IF NOT EXISTS idx_ranking_labels_created ON ranking_labels(created_at);
CREATE TABLE IF NOT EXISTS learned_weights_history (
    generation INTEGER PRIMARY KEY,
    weights_json TEXT NOT NULL,
    fitted_at REAL NOT NULL,
    train_loss REAL,
    validation_loss REAL,
    champion_validation_loss REAL,
    label_counts_json TEXT,
    distinct_queries INTEGER,
    swap_reason TEXT,
    status TEXT NOT NULL DEFAULT 'active'
        CHECK (status IN ('active', 'superseded', 'rolled_back', 'rejected')),
    evidence_watermark REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS label_requests (
    query_hash TEXT NOT NULL,
    rid TEXT NOT NULL,
    requested_at REAL NOT NULL,
    PRIMARY KEY (query_hash, rid)
);
)sql";

// Revisions written before this step keep NULL in both columns, as nothing stored with them says
// which model or vector they had, so readers must take NULL as unknown. The two ALTERs commit
// separately. If an open stops between them, the next one meets "duplicate column name" on the
// first, skips it and then adds the second. Putting both columns into the CREATE of step 29 would
// not help stores that already have the table.
constexpr std::string_view kV35ToV36 = R"sql(
ALTER TABLE record_revisions ADD COLUMN prior_embedding_model TEXT;
ALTER TABLE record_revisions ADD COLUMN prior_embedding_hash BLOB;
)sql";

// Existing memories have no idempotency_key, so the partial unique index starts empty and its
// creation cannot fail on old rows. SQLite treats NULLs in a unique index as different from each
// other, so a writer that sets a key must also set origin_actor, or duplicates are not caught. In
// idempotency_claims the same three columns form the primary key and are NOT NULL, so there the
// rule holds without that condition. The index comes after the ALTERs because it names two of
// their columns.
constexpr std::string_view kV36ToV37 = R"sql(
ALTER TABLE memories ADD COLUMN confidence_basis TEXT;
ALTER TABLE memories ADD COLUMN idempotency_key TEXT;
ALTER TABLE memories ADD COLUMN origin_actor TEXT;
CREATE TABLE IF NOT EXISTS idempotency_claims (
    origin_actor TEXT NOT NULL,
    namespace TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    rid TEXT NOT NULL,
    payload_digest BLOB NOT NULL,
    op_id TEXT NOT NULL,
    route TEXT NOT NULL,
    generation INTEGER NOT NULL,
    state TEXT NOT NULL,
    created_at REAL NOT NULL,
    PRIMARY KEY (origin_actor, namespace, idempotency_key)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency
    ON memories(origin_actor, namespace, idempotency_key)
    WHERE idempotency_key IS NOT NULL;
)sql";

// The new index is made before the old one is dropped, and each statement commits on its own, so
// an interruption between the two leaves pending operations covered by both indexes, not by none.
// Because it is keyed on hlc and then op_id, SQLite can read the rows with applied = 0 in that
// order without sorting. IF EXISTS lets the drop pass on a store where idx_oplog_pending is
// already gone.
constexpr std::string_view kV37ToV38 = R"sql(
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON oplog(hlc, op_id) WHERE applied = 0;
DROP INDEX IF EXISTS idx_oplog_pending;
)sql";

// The meaning of the ranking features changed: the live weights go back to
// their defaults under a new generation, and impressions logged before now
// stop counting as evidence.
constexpr std::string_view kV40ToV41 = R"sql(
UPDATE learned_weights
SET w_sim = 0.50, w_decay = 0.20, w_recency = 0.30, gate_tau = 0.25, alpha_imp = 0.80,
    keyword_boost = 0.31, generation = COALESCE(generation, 0) + 1,
    updated_at = strftime('%s', 'now')
WHERE id = 1;
INSERT OR REPLACE INTO meta (key, value)
VALUES ('ranking_feature_epoch', CAST(strftime('%s', 'now') AS TEXT));
)sql";

// All the new columns are nullable, and the CHECKs name NULL as allowed, so ordinary memories pass
// without carrying any synthesis data. A dependency is keyed by synthesis and source, with
// is_direct as a plain attribute: a source reached both directly and indirectly still has one row,
// and the writer decides which flag it gets. Revision number 0 is valid, -1 is not. One index
// finds the syntheses that depend on a source, the other lists the sources of a synthesis.
constexpr std::string_view kV41ToV42 = R"sql(
ALTER TABLE memories ADD COLUMN synthesis_axis TEXT;
ALTER TABLE memories ADD COLUMN synthesis_granularity TEXT
    CHECK (synthesis_granularity IS NULL OR synthesis_granularity IN ('atomic', 'rollup'));
ALTER TABLE memories ADD COLUMN synthesis_logical_key TEXT;
ALTER TABLE memories ADD COLUMN synthesis_evidence_version TEXT;
ALTER TABLE memories ADD COLUMN synthesis_state TEXT
    CHECK (synthesis_state IS NULL
           OR synthesis_state IN ('verified', 'invalidated', 'unverified', 'superseded'));
CREATE TABLE IF NOT EXISTS synthesis_dependencies (
    synthesis_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    source_revision_num INTEGER NOT NULL CHECK (source_revision_num >= 0),
    namespace TEXT NOT NULL,
    is_direct INTEGER NOT NULL CHECK (is_direct IN (0, 1)),
    PRIMARY KEY (synthesis_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_synthesis_dependencies_source
    ON synthesis_dependencies(namespace, source_rid, synthesis_rid);
CREATE INDEX IF NOT EXISTS idx_synthesis_dependencies_synthesis
    ON synthesis_dependencies(synthesis_rid, is_direct, source_rid);
)sql";

// Existing memories, syntheses included, start with NULL here, so a comparison with a stored clock
// yields NULL, not true or false, and has to handle that case. The value is a BLOB like the other
// hlc columns. SQLite compares BLOBs byte by byte, so whether a greater value means a later one
// depends on the encoding the writers use.
constexpr std::string_view kV42ToV43 = R"sql(
ALTER TABLE memories ADD COLUMN synthesis_generation_hlc BLOB;
)sql";

// Version 44 added the rollup tables through the schema text alone, so a
// store coming from 43 gets the table here, in its version-44 shape.
constexpr std::string_view kV44ToV45 = R"sql(
CREATE TABLE IF NOT EXISTS rollup_impressions (
    impression_id TEXT PRIMARY KEY,
    rollup_rid TEXT NOT NULL,
    query_hash TEXT NOT NULL,
    namespace TEXT NOT NULL,
    rank INTEGER NOT NULL CHECK (rank >= 0),
    score REAL NOT NULL,
    expansion_payload_hash TEXT,
    created_at REAL NOT NULL,
    expanded_at REAL,
    FOREIGN KEY (rollup_rid) REFERENCES memories(rid) ON DELETE CASCADE
);
ALTER TABLE rollup_impressions ADD COLUMN outcome_payload_hash TEXT;
ALTER TABLE rollup_impressions ADD COLUMN outcome_finalized_at REAL;
)sql";

// score is added by an ALTER and is not part of the CREATE, because CREATE IF NOT EXISTS does
// nothing when the table is already there without it. Its CHECK uses the largest finite double, so
// both infinities are refused while NULL passes. For requested_count, NULL and 5 pass and 0 fails.
// Deletes cascade: removing a memory removes its rollup impressions, and those take their children
// and additions with them, provided foreign keys are enforced. child_rid has no reference, so it
// may name a deleted memory.
constexpr std::string_view kV45ToV46 = R"sql(
ALTER TABLE rollup_impressions ADD COLUMN requested_count INTEGER
    CHECK (requested_count IS NULL OR requested_count > 0);
ALTER TABLE rollup_impressions ADD COLUMN query_shape TEXT
    CHECK (query_shape IS NULL
           OR query_shape IN ('point', 'list', 'ordered_list', 'summary', 'other'));
CREATE TABLE IF NOT EXISTS rollup_impression_children (
    impression_id TEXT NOT NULL,
    child_rid TEXT NOT NULL,
    rank INTEGER NOT NULL CHECK (rank >= 0),
    PRIMARY KEY (impression_id, child_rid),
    FOREIGN KEY (impression_id) REFERENCES rollup_impressions(impression_id) ON DELETE CASCADE
);
ALTER TABLE rollup_impression_children ADD COLUMN score REAL
    CHECK (score IS NULL OR ABS(score) <= 1.7976931348623157e308);
CREATE TABLE IF NOT EXISTS rollup_impression_additions (
    impression_id TEXT NOT NULL,
    child_rid TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source = 'caller_false_negative'),
    created_at REAL NOT NULL,
    PRIMARY KEY (impression_id, child_rid),
    FOREIGN KEY (impression_id) REFERENCES rollup_impressions(impression_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rollup_impression_additions_child
    ON rollup_impression_additions(child_rid, impression_id);
)sql";

// The column is nullable because claims already stored have no clock value to copy; code that
// orders claims by hlc must cope with NULL. The edges view created in step 17 lists its columns by
// name, so it does not show this one, nor those that steps 18 and 19 added. Code that needs them
// has to read claims itself.
constexpr std::string_view kV46ToV47 = R"sql(
ALTER TABLE claims ADD COLUMN hlc BLOB;
)sql";

// Only JSON numbers become event times, as every writer of the columns
// stores them; sealed metadata is not JSON and keeps NULL until its next
// write.
constexpr std::string_view kV47ToV48 = R"sql(
ALTER TABLE memories ADD COLUMN event_time_min REAL;
ALTER TABLE memories ADD COLUMN event_time_max REAL;
UPDATE memories
SET event_time_min = CASE WHEN json_type(metadata, '$.event_time_min') IN ('integer', 'real')
                          THEN json_extract(metadata, '$.event_time_min') END,
    event_time_max = CASE WHEN json_type(metadata, '$.event_time_max') IN ('integer', 'real')
                          THEN json_extract(metadata, '$.event_time_max') END
WHERE metadata IS NOT NULL AND json_valid(metadata);
CREATE INDEX IF NOT EXISTS idx_memories_event_time
    ON memories(namespace, event_time_min, event_time_max)
    WHERE event_time_min IS NOT NULL;
)sql";

// No SQL backfill: SQL's lower() maps ASCII only; open fills the column with
// the Unicode lowercase mapping.
constexpr std::string_view kV48ToV49 = R"sql(
ALTER TABLE memory_entities ADD COLUMN entity_name_norm TEXT;
CREATE INDEX IF NOT EXISTS idx_memory_entities_norm
    ON memory_entities(entity_name_norm, memory_rid);
)sql";

// The marker triggers are created here as well as in the schema text, so an
// upgraded store is protected from the moment the column exists.
constexpr std::string_view kV49ToV50 = R"sql(
ALTER TABLE memories ADD COLUMN source_turn INTEGER;
CREATE INDEX IF NOT EXISTS idx_memories_source_turn
    ON memories(namespace, created_at, source_turn);
CREATE TRIGGER IF NOT EXISTS memories_source_turn_marker_insert AFTER INSERT ON memories BEGIN
    INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_backfill_complete', '0');
    INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_invalidation_epoch',
        CAST(COALESCE((SELECT CAST(value AS INTEGER) FROM meta
                       WHERE key = 'source_turn_invalidation_epoch'), 0) + 1 AS TEXT));
END;
CREATE TRIGGER IF NOT EXISTS memories_source_turn_marker_update
AFTER UPDATE OF metadata, source_turn ON memories BEGIN
    INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_backfill_complete', '0');
    INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_invalidation_epoch',
        CAST(COALESCE((SELECT CAST(value AS INTEGER) FROM meta
                       WHERE key = 'source_turn_invalidation_epoch'), 0) + 1 AS TEXT));
END;
)sql";

// A pattern starts with active = 0 and has to be switched on by an update. The support table has
// the pair inside its key, so each source and target pair counts once per phrase: (a, b) and (a,
// c) are two supports, and inserting (a, b) again conflicts. pair_count is an ordinary column that
// no trigger or foreign key ties to those rows, so whoever adds support must update it too, and
// removing a pattern does not remove its support.
constexpr std::string_view kV50ToV51 = R"sql(
CREATE TABLE IF NOT EXISTS learned_relation_patterns (
    namespace TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    phrase TEXT NOT NULL,
    pair_count INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 0,
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    PRIMARY KEY (namespace, rel_type, phrase)
);
CREATE INDEX IF NOT EXISTS idx_learned_relation_patterns_active
    ON learned_relation_patterns(namespace, active);
CREATE TABLE IF NOT EXISTS learned_relation_pattern_support (
    namespace TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    phrase TEXT NOT NULL,
    src_norm TEXT NOT NULL,
    dst_norm TEXT NOT NULL,
    PRIMARY KEY (namespace, rel_type, phrase, src_norm, dst_norm)
);
)sql";

// The three counters default to 0, so a token can be inserted by name and then raised with column
// + 1. The key uses SQLite's default comparison, which is case-sensitive: 'Apple' and 'apple'
// would be two rows, so writers have to settle on one form for the token. The step creates an
// empty table and does not count text that is already stored.
constexpr std::string_view kV51ToV52 = R"sql(
CREATE TABLE IF NOT EXISTS token_case_stats (
    token TEXT PRIMARY KEY,
    lower_n INTEGER NOT NULL DEFAULT 0,
    cap_mid_n INTEGER NOT NULL DEFAULT 0,
    cap_start_n INTEGER NOT NULL DEFAULT 0
);
)sql";

// The key is the same triple that is unique in record_links, so a removal can be matched to its
// link even after the link row is gone. There is one row per triple, so recording a second removal
// of the same link means replacing the first one's hlc. That hlc is required, which gives each
// removal a point in clock order to compare with. Links removed before this step have no entry.
constexpr std::string_view kV52ToV53 = R"sql(
CREATE TABLE IF NOT EXISTS record_link_removals (
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    hlc BLOB NOT NULL,
    PRIMARY KEY (source_rid, target_rid, link_type)
);
)sql";

// The runner walks this table as it stands and does not sort, so entries must stay in ascending
// order. It skips those whose from_version is below the stored version: a store at 37 starts with
// entry 37 and goes on to 40, one at 39 starts with 40, and one at 53 runs nothing. The entries
// run from 1 to 52 without 38, 39 and 43, which makes 49. A new step goes at the end and raises
// kMigrationCount; one entry too many does not compile, while one too few leaves an empty entry.
constexpr std::array<Migration, kMigrationCount> kMigrations = {{
    {1, "oplog gains hlc, embedding_hash, origin_actor, applied; sync_peers, consolidation_members",
     kV1ToV2},
    {2, "conflicts", kV2ToV3},
    {3, "trigger_log and patterns", kV3ToV4},
    {4, "memory_entities", kV4ToV5},
    {5, "memories gains storage_tier", kV5ToV6},
    {6, "memories_fts (rebuilt from the rows) with its triggers; trigger and pattern join tables",
     kV6ToV7},
    {7, "memories gains namespace", kV7ToV8},
    {8, "memories gains access_count", kV8ToV9},
    {9, "memories gains certainty, domain, source, emotional_state; recall_feedback, learned_weights",
     kV9ToV10},
    {10, "personality_traits with its four seed rows", kV10ToV11},
    {11, "cognitive_nodes, cognitive_edges, cognitive_node_hwm", kV11ToV12},
    {12, "sessions; memories gains session_id, due_at, temporal_kind", kV12ToV13},
    {13, "substitution_categories and substitution_members", kV13ToV14},
    {14, "edges gains the claim qualifiers; entity_aliases", kV14ToV15},
    {15, "relation_policies with the 12 starter policies", kV15ToV16},
    {16, "edges renamed to claims (edge_id to claim_id); the view edges", kV16ToV17},
    {17, "claims rebuilt with its uniqueness key", kV17ToV18},
    {18, "propositions and the reasoning substrate; claims gains proposition_id (backfilled)",
     kV18ToV19},
    {19, "mobility_state, actor_profile, compression_artifact; claims gains regime and lineage",
     kV19ToV20},
    {20, "mobility_state gains its formula and status columns", kV20ToV21},
    {21, "contest_state", kV21ToV22},
    {22, "the ten cognitive-move tables", kV22ToV23},
    {23, "oplog gains embedding; idx_oplog_pending", kV23ToV24},
    {24, "memories gains tombstone_reason, created_at_unix_micros (backfilled), embedding_model",
     kV24ToV25},
    {25, "memories gains the resolution columns; source normalised to the four values", kV25ToV26},
    {26, "re-embedding staging columns, oplog generation columns, reembed_events", kV26ToV27},
    {27, "memories gains embedding_generation; meta active_generation", kV27ToV28},
    {28, "replication_apply_log", kV28ToV29},
    {29, "record_revisions", kV29ToV30},
    {30, "record_links", kV30ToV31},
    {31, "memories gains the generated columns kind and drive_id", kV31ToV32},
    {32, "recall_demand dropped (recreated with the namespace-scoped key)", kV32ToV33},
    {33, "record_links gains selection_state", kV33ToV34},
    {34, "recall_impressions, ranking_labels, learned_weights_history, label_requests", kV34ToV35},
    {35, "record_revisions gains prior_embedding_model, prior_embedding_hash", kV35ToV36},
    {36, "memories gains confidence_basis, idempotency_key, origin_actor; idempotency_claims",
     kV36ToV37},
    {37, "idx_oplog_pending_ordered replaces idx_oplog_pending", kV37ToV38},
    {40, "learned weights reset; ranking_feature_epoch set to the upgrade time", kV40ToV41},
    {41, "memories gains the synthesis columns; synthesis_dependencies", kV41ToV42},
    {42, "memories gains synthesis_generation_hlc", kV42ToV43},
    {44, "rollup_impressions (created if absent) gains the outcome columns", kV44ToV45},
    {45, "rollup shape columns and child scores; rollup_impression_additions", kV45ToV46},
    {46, "claims gains hlc", kV46ToV47},
    {47, "memories gains event_time_min, event_time_max (backfilled)", kV47ToV48},
    {48, "memory_entities gains entity_name_norm", kV48ToV49},
    {49, "memories gains source_turn; the source-turn marker triggers", kV49ToV50},
    {50, "learned_relation_patterns, learned_relation_pattern_support", kV50ToV51},
    {51, "token_case_stats", kV51ToV52},
    {52, "record_link_removals", kV52ToV53},
}};

}  // namespace

// This is how the table leaves the unnamed namespace. The span points at constant data with static
// storage, and the texts are string literals, so the result and its string views stay valid for
// the whole run of the program and can be kept without copying. Calling it costs nothing beyond
// making the span.
std::span<const Migration> migrations() { return kMigrations; }

}  // namespace korvane
