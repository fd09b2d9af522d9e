// The current store schema as one SQL text.
//
// This text runs on every open, after the migrations, so every statement
// creates with IF NOT EXISTS or inserts with INSERT OR IGNORE: on a store that
// already has an object the statement changes nothing. Everything a new store
// needs lives here; migrations only bring older stores up to the shapes below.
// Column order is the order of a store created by this text; a migrated store
// has its added columns at the end of their tables, so code names columns.
//
// Tables come first, grouped by the subsystem that owns them, then the view,
// the triggers and the seed rows.
#include "engine/store/schema.h"

namespace korvane {
namespace {

// Records, their full-text index and the write-path tables.
constexpr std::string_view kRecordTables = R"sql(
CREATE TABLE IF NOT EXISTS memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    storage_tier TEXT NOT NULL DEFAULT 'hot',
    metadata TEXT DEFAULT '{}',
    namespace TEXT NOT NULL DEFAULT 'default',
    certainty REAL NOT NULL DEFAULT 0.8,
    domain TEXT NOT NULL DEFAULT 'general',
    source TEXT NOT NULL DEFAULT 'user',
    emotional_state TEXT,
    session_id TEXT,
    due_at REAL,
    temporal_kind TEXT,
    tombstone_reason TEXT,
    created_at_unix_micros INTEGER NOT NULL DEFAULT 0,
    embedding_model TEXT,
    prior_rid TEXT,
    resolution_kind TEXT,
    dismissal_reason TEXT,
    confidence_at_write REAL,
    embedding_new BLOB,
    embedding_new_model TEXT,
    embedding_generation INTEGER,
    confidence_basis TEXT,
    idempotency_key TEXT,
    origin_actor TEXT,
    synthesis_axis TEXT,
    synthesis_granularity TEXT
        CHECK (synthesis_granularity IS NULL OR synthesis_granularity IN ('atomic', 'rollup')),
    synthesis_logical_key TEXT,
    synthesis_evidence_version TEXT,
    synthesis_generation_hlc BLOB,
    synthesis_state TEXT
        CHECK (synthesis_state IS NULL
               OR synthesis_state IN ('verified', 'invalidated', 'unverified', 'superseded')),
    event_time_min REAL,
    event_time_max REAL,
    source_turn INTEGER,
    kind TEXT GENERATED ALWAYS AS
        (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL,
    drive_id TEXT GENERATED ALWAYS AS
        (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL
);
CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(type);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC);
CREATE INDEX IF NOT EXISTS idx_memories_consolidation ON memories(consolidation_status);
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id);
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at)
    WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model)
    WHERE embedding_model IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation);
CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid)
    WHERE prior_rid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind)
    WHERE resolution_kind IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_event_time
    ON memories(namespace, event_time_min, event_time_max)
    WHERE event_time_min IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_source_turn
    ON memories(namespace, created_at, source_turn);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency
    ON memories(origin_actor, namespace, idempotency_key)
    WHERE idempotency_key IS NOT NULL;

CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts
    USING fts5(text, content=memories, content_rowid=rowid);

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

CREATE TABLE IF NOT EXISTS memory_chunks (
    rid TEXT NOT NULL,
    chunk_idx INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    PRIMARY KEY (rid, chunk_idx)
);

CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    entity_name_norm TEXT,
    PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
CREATE INDEX IF NOT EXISTS idx_memory_entities_norm
    ON memory_entities(entity_name_norm, memory_rid);

CREATE TABLE IF NOT EXISTS namespace_importance_stats (
    namespace TEXT PRIMARY KEY,
    ewma REAL NOT NULL,
    count INTEGER NOT NULL,
    updated_at REAL NOT NULL
);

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

// Settings, the operation log and the engine's bookkeeping tables.
constexpr std::string_view kEngineTables = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local',
    hlc BLOB,
    embedding_hash BLOB,
    origin_actor TEXT NOT NULL DEFAULT 'local',
    applied INTEGER NOT NULL DEFAULT 1,
    embedding BLOB,
    embedding_model TEXT,
    applied_generation INTEGER
);
CREATE INDEX IF NOT EXISTS idx_oplog_timestamp ON oplog(timestamp);
CREATE INDEX IF NOT EXISTS idx_oplog_target ON oplog(target_rid);
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);
CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id);
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON oplog(hlc, op_id) WHERE applied = 0;

CREATE TABLE IF NOT EXISTS reembed_events (
    generation INTEGER NOT NULL,
    phase TEXT NOT NULL,
    timestamp REAL NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation);

CREATE TABLE IF NOT EXISTS replication_apply_log (
    rid TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    source_actor TEXT NOT NULL,
    applied_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor
    ON replication_apply_log(source_actor, applied_at);

CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS pack_mounts (
    pack_id TEXT PRIMARY KEY,
    file_name TEXT NOT NULL,
    name TEXT,
    version TEXT,
    content_digest TEXT,
    installed_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS trusted_publishers (
    pubkey TEXT PRIMARY KEY,
    label TEXT,
    added_at REAL NOT NULL
);
)sql";

// The claim ledger, its propositions, entities and the derived summaries.
constexpr std::string_view kKnowledgeTables = R"sql(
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

CREATE TABLE IF NOT EXISTS claims (
    claim_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    hlc BLOB,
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
    proposition_id TEXT REFERENCES propositions(proposition_id),
    regime_tag TEXT NOT NULL DEFAULT 'default',
    self_generated INTEGER NOT NULL DEFAULT 0,
    source_lineage TEXT NOT NULL DEFAULT '[]',
    modality_signal TEXT NOT NULL DEFAULT 'text',
    UNIQUE (src, dst, rel_type, extractor, polarity, namespace)
);
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);

CREATE TABLE IF NOT EXISTS entities (
    name TEXT PRIMARY KEY,
    entity_type TEXT DEFAULT 'unknown',
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type);

CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL,
    PRIMARY KEY (alias, namespace)
);
CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);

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

CREATE TABLE IF NOT EXISTS token_case_stats (
    token TEXT PRIMARY KEY,
    lower_n INTEGER NOT NULL DEFAULT 0,
    cap_mid_n INTEGER NOT NULL DEFAULT 0,
    cap_start_n INTEGER NOT NULL DEFAULT 0
);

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
    formula_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula'
        CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);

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

// Record links, sessions, the conversation buffer, tasks and revisions.
constexpr std::string_view kLinkAndSessionTables = R"sql(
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

CREATE TABLE IF NOT EXISTS record_links (
    link_id TEXT PRIMARY KEY,
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    selection_state TEXT NOT NULL DEFAULT 'selected',
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (source_rid, target_rid, link_type)
);
CREATE INDEX IF NOT EXISTS idx_record_links_source
    ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target
    ON record_links(target_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel
    ON record_links(target_rid, link_type, selection_state, status);
CREATE TABLE IF NOT EXISTS record_link_removals (
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    hlc BLOB NOT NULL,
    PRIMARY KEY (source_rid, target_rid, link_type)
);

CREATE TABLE IF NOT EXISTS conversation_turns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    namespace TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_ns ON conversation_turns(namespace, id);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    priority TEXT NOT NULL DEFAULT 'medium',
    parent_id TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_ns_status ON tasks(namespace, status);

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
    prior_embedding_model TEXT,
    prior_embedding_hash BLOB,
    UNIQUE (rid, revision_num)
);
CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);

CREATE TABLE IF NOT EXISTS skill_outcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dedup_key TEXT NOT NULL,
    outcome TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skill_outcomes_key ON skill_outcomes(dedup_key);
)sql";

// Feedback, the learned ranking weights, impressions and rollup telemetry.
constexpr std::string_view kLearningTables = R"sql(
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

CREATE TABLE IF NOT EXISTS label_requests (
    query_hash TEXT NOT NULL,
    rid TEXT NOT NULL,
    requested_at REAL NOT NULL,
    PRIMARY KEY (query_hash, rid)
);

CREATE TABLE IF NOT EXISTS rollup_impressions (
    impression_id TEXT PRIMARY KEY,
    rollup_rid TEXT NOT NULL,
    query_hash TEXT NOT NULL,
    namespace TEXT NOT NULL,
    rank INTEGER NOT NULL CHECK (rank >= 0),
    score REAL NOT NULL,
    requested_count INTEGER CHECK (requested_count IS NULL OR requested_count > 0),
    query_shape TEXT CHECK (query_shape IS NULL
        OR query_shape IN ('point', 'list', 'ordered_list', 'summary', 'other')),
    expansion_payload_hash TEXT,
    outcome_payload_hash TEXT,
    created_at REAL NOT NULL,
    expanded_at REAL,
    outcome_finalized_at REAL,
    FOREIGN KEY (rollup_rid) REFERENCES memories(rid) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rollup_impressions_rollup
    ON rollup_impressions(rollup_rid, created_at);
CREATE INDEX IF NOT EXISTS idx_rollup_impressions_query
    ON rollup_impressions(query_hash, created_at);

CREATE TABLE IF NOT EXISTS rollup_impression_children (
    impression_id TEXT NOT NULL,
    child_rid TEXT NOT NULL,
    rank INTEGER NOT NULL CHECK (rank >= 0),
    score REAL CHECK (score IS NULL OR ABS(score) <= 1.7976931348623157e308),
    PRIMARY KEY (impression_id, child_rid),
    FOREIGN KEY (impression_id) REFERENCES rollup_impressions(impression_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rollup_impression_children_child
    ON rollup_impression_children(child_rid, impression_id);

CREATE TABLE IF NOT EXISTS rollup_impression_outcomes (
    outcome_id TEXT PRIMARY KEY,
    impression_id TEXT NOT NULL,
    child_rid TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('selected', 'corrected')),
    created_at REAL NOT NULL,
    UNIQUE (impression_id, child_rid, source),
    FOREIGN KEY (impression_id, child_rid)
        REFERENCES rollup_impression_children(impression_id, child_rid) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rollup_impression_outcomes_created
    ON rollup_impression_outcomes(created_at);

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

// Conflicts, substitution categories, triggers, patterns, traits and demand.
constexpr std::string_view kCognitionTables = R"sql(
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
CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name);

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

CREATE TABLE IF NOT EXISTS trigger_source_rids (
    trigger_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (trigger_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid);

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

CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    PRIMARY KEY (consolidation_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);

CREATE TABLE IF NOT EXISTS personality_traits (
    trait_name TEXT PRIMARY KEY,
    score REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0.0
);

CREATE TABLE IF NOT EXISTS recall_demand (
    namespace TEXT NOT NULL DEFAULT '',
    query_norm TEXT NOT NULL,
    sample_text TEXT NOT NULL,
    count INTEGER NOT NULL,
    sum_top_score REAL NOT NULL,
    sum_results INTEGER NOT NULL,
    last_seen REAL NOT NULL,
    PRIMARY KEY (namespace, query_norm)
);
CREATE INDEX IF NOT EXISTS idx_recall_demand_count ON recall_demand(count);
)sql";

// The reasoning substrate, the cognitive-move log and the cognitive state
// graph. Only the two registries hold rows (seeded at open); the rest exist
// for hosts and external tools.
constexpr std::string_view kReasoningTables = R"sql(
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

// The legacy read-only shape of the claim ledger.
constexpr std::string_view kViews = R"sql(
CREATE VIEW IF NOT EXISTS edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// Full-text synchronisation is entirely trigger-driven: no engine code writes
// memories_fts. The external-content table cannot see old text by itself, so
// deletes and text updates hand it the old text with the 'delete' command.
// The marker triggers make any write that could change a row's turn, raw SQL
// included, invalidate the source-turn completeness marker and any repair
// cursor in flight. The rollup guards keep a child either returned or
// labelled omitted, never both.
constexpr std::string_view kTriggers = R"sql(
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
CREATE TRIGGER IF NOT EXISTS trg_rollup_addition_not_returned
BEFORE INSERT ON rollup_impression_additions
WHEN EXISTS (SELECT 1 FROM rollup_impression_children
             WHERE impression_id = NEW.impression_id AND child_rid = NEW.child_rid)
BEGIN
    SELECT RAISE(ABORT, 'rollup omission was already returned');
END;
CREATE TRIGGER IF NOT EXISTS trg_rollup_returned_not_addition
BEFORE INSERT ON rollup_impression_children
WHEN EXISTS (SELECT 1 FROM rollup_impression_additions
             WHERE impression_id = NEW.impression_id AND child_rid = NEW.child_rid)
BEGIN
    SELECT RAISE(ABORT, 'rollup child was already labeled as omitted');
END;
)sql";

// Rows every store has from its first open. INSERT OR IGNORE leaves values a
// migration or a later write has set.
constexpr std::string_view kSeedRows = R"sql(
INSERT OR IGNORE INTO meta (key, value) VALUES ('ranking_feature_epoch', '0');
INSERT OR IGNORE INTO learned_weights (id) VALUES (1);
INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at)
VALUES ('warmth', 0.5, 0.0, 0, 0.0),
       ('depth', 0.5, 0.0, 0, 0.0),
       ('energy', 0.5, 0.0, 0, 0.0),
       ('attentiveness', 0.5, 0.0, 0, 0.0);
)sql";

// Joins the ten SQL parts into one script, taking no input, so the result is the same text each
// time. The returned string becomes the static held by schema_sql. IF NOT EXISTS matches an object
// by name alone and doesn't compare definitions. Editing a column, CHECK, index or trigger above
// therefore reaches just the stores that don't have that object yet. An existing store keeps its
// old shape until a migration alters the table, or drops the index or trigger so that this text
// can create it again under the same name.
std::string build_schema_sql() {
  // An owning string is needed because the parts are separate literals with no single contiguous
  // range that a string_view could cover. It starts empty, so the script opens with the newline
  // that follows the opening delimiter of kRecordTables, which SQLite skips as whitespace. Growth
  // may reallocate several times while the parts are added, but schema_sql keeps the finished
  // text, so that cost isn't paid again on later calls.
  std::string sql;
  // A part takes effect only if it is listed here, and the list order is the execution order.
  // SQLite refuses CREATE INDEX, CREATE TRIGGER and INSERT on a missing table, so kTriggers and
  // kSeedRows must follow the table parts. Within a part, each index likewise follows its table.
  // Indexes also need their columns: if an older memories table had no source_turn, its CREATE
  // TABLE would be skipped and idx_memories_source_turn would then fail, which is why migrations
  // run before this text. The seed rows don't touch memories, so they fire none of the triggers
  // created just before them.
  for (std::string_view part : {kRecordTables, kEngineTables, kKnowledgeTables,
                                kLinkAndSessionTables, kLearningTables, kCognitionTables,
                                kReasoningTables, kViews, kTriggers, kSeedRows}) {
    // Nothing is inserted between parts, so each one has to end its last statement with a
    // semicolon. For example, kEngineTables closes trusted_publishers with ");" and a newline, and
    // kKnowledgeTables then opens with a newline and CREATE TABLE for propositions. Without that
    // semicolon the two statements would run together and SQLite would report a syntax error at
    // the second CREATE. The same holds at the end of kTriggers, where the semicolon after the
    // final END separates the trigger from the first seed INSERT. The append uses the length of
    // the view, so it doesn't depend on a terminating null.
    sql.append(part);
  }
  // The result holds many statements, so it needs sqlite3_exec or a loop over the tail pointer of
  // sqlite3_prepare_v2, which compiles one statement per call. Splitting on semicolons would cut
  // the trigger bodies apart, since they contain semicolons between BEGIN and END. Running the
  // text again keeps stored values: the first open inserts learned_weights row 1 with its column
  // defaults, such as w_sim 0.50. If w_sim is later changed to 0.42, the next open's INSERT OR
  // IGNORE conflicts on id 1 and leaves 0.42 in place. The four personality_traits rows are kept
  // the same way, by trait_name.
  return sql;
}

}  // namespace

// Gives callers the complete script by reference to one string shared by the whole process,
// building it on the first call. This is the one function here with external linkage; the parts
// and build_schema_sql stay private to this translation unit. The string is const and doesn't
// depend on any particular store, so the same text serves every store opened in the process. It
// contains no embedded null characters, so c_str() passes the whole script to a C interface such
// as sqlite3_exec.
const std::string& schema_sql() {
  // A function-local static is initialised when control first reaches it, and C++ makes concurrent
  // first callers wait until that is done, so no lock is needed. If building throws, for example
  // because memory runs out, the static stays uninitialised and the next call tries again. Because
  // the parts are constexpr, a call made while another file's globals are still being initialised
  // also gets the full text. The string is destroyed at program exit, so a static object whose
  // destructor runs after that must not use the reference.
  static const std::string sql = build_schema_sql();
  // Each call returns the same object, so the reference stays valid until static destruction and
  // later calls don't invalidate it. Binding it to a const reference costs nothing, whereas
  // storing it in a plain std::string or auto variable copies the entire schema text.
  return sql;
}

}  // namespace korvane
