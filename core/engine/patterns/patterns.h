// Pattern mining: recurring regularities across the whole store (entities
// that appear together, busy hours of the week, a shift of emotional tone,
// recurring topics, central entities, links across topic domains, entities
// that bridge domains), kept as deduplicated rows of `patterns`.
//
//   store.cc          the pass, the upsert by (type, dedup key), expiry and
//                     listing
//   miners.cc         co-occurrence, temporal cluster, valence trend, topic
//                     cluster and entity hub
//   bridge.cc         the entity-bridge miner
//   cross_domain.cc   the cross-domain miner
//
// A pattern found again is confirmed, not stored twice: its confidence can
// only rise, its confirmation time and occurrence count advance. Patterns not
// confirmed for 30 days turn stale; a stale pattern mined again gets a new
// row. Miners only read. Inserts log "pattern_upsert"; confirmations and
// expiry are local and log nothing.
//
// On an encrypted store no memory text reaches `patterns`: the topic miner
// names its summary memory by rid in the description and keeps the summary
// sealed in the context.
//
// Thread safety: every function runs on its caller's thread and takes the
// write connection itself in short holds (never during a vector search); none
// may be called while the caller holds it. The pure helpers take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/engine.h"

namespace korvane::patterns {

// The parameters of one pass; the defaults are the values the think pass uses.
struct PatternConfig {
  std::int64_t co_occurrence_min_shared = 3;
  std::size_t temporal_min_events = 3;
  double temporal_valence_threshold = 0.3;
  double topic_similarity = 0.55;
  double topic_window_days = 30.0;
  std::int64_t hub_min_degree = 5;
  std::size_t max_patterns = 50;
  std::size_t cross_domain_sample_size = 15;
  double cross_domain_min_similarity = 0.5;
  std::size_t cross_domain_pair_cap = 3;
  std::size_t bridge_min_domains = 2;
  std::int64_t bridge_min_mentions = 3;
  bool run_cross_domain = true;
};

// One candidate as a miner returns it. `context` never holds "dedup_key";
// the store adds it.
struct RawPattern {
  std::string pattern_type;
  std::string description;
  double confidence = 0.0;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  std::string dedup_key;
  nlohmann::json context = nlohmann::json::object();
};

// One stored row.
struct Pattern {
  std::string pattern_id;
  std::string pattern_type;
  std::string status;
  double confidence = 0.0;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  nlohmann::json context;
  double first_seen = 0.0;
  double last_confirmed = 0.0;
  std::int64_t occurrence_count = 0;
};

struct MiningCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t expired = 0;
};

inline constexpr double kStaleAfterSecs = 2592000.0;  // 30 days
inline constexpr std::string_view kOpPatternUpsert = "pattern_upsert";

// ------------------------------------------------------------ store.cc

// Runs the seven miners in order, upserts the first `max_patterns`
// candidates, then expires patterns unconfirmed for 30 days.
Result<MiningCounts> mine_patterns(KorvaneDB& db, const PatternConfig& config);
// Confirms the active row of (type, dedup key) or inserts a new one; true
// for an insert.
Result<bool> upsert_pattern(KorvaneDB& db, const RawPattern& p, double pass_time);
// Active rows confirmed before `now - max_age` become stale; the count.
Result<std::uint64_t> expire_stale_patterns(KorvaneDB& db, double now, double max_age);
// Rows matching the optional type and status, highest confidence first,
// each context's summary opened.
Result<std::vector<Pattern>> get_patterns(KorvaneDB& db, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status,
                                          std::uint64_t limit);
// On a keyed store the topic miner seals the summary it keeps in a
// pattern's context; this opens it in place. A relayed pattern may carry
// the peer's opened text, which does not open here and so stays as it is.
void open_context_summary(const EncryptionProvider& encryption, nlohmann::json& context);

// ------------------------------------------------------------ miners.cc

inline constexpr std::size_t kBucketsPerWeek = 168;

// The hour-of-week bucket of Unix time `t` (0 at Thursday 00:00 UTC).
std::size_t hour_of_week(double t);
// "Monday 9:00" and the like.
std::string bucket_label(std::size_t bucket);

Result<std::vector<RawPattern>> mine_co_occurrence(KorvaneDB& db, std::int64_t min_shared);
Result<std::vector<RawPattern>> mine_temporal_clusters(KorvaneDB& db, std::size_t min_events,
                                                       double valence_threshold);
Result<std::vector<RawPattern>> mine_valence_trends(KorvaneDB& db);
Result<std::vector<RawPattern>> mine_topic_clusters(KorvaneDB& db, double similarity,
                                                    double window_days);
Result<std::vector<RawPattern>> mine_entity_hubs(KorvaneDB& db, std::int64_t min_degree);

// ------------------------------------------------------------ bridge.cc

Result<std::vector<RawPattern>> mine_entity_bridges(KorvaneDB& db, std::size_t min_domains,
                                                    std::int64_t min_mentions);

// ------------------------------------------------------------ cross_domain.cc

// The (importance, recency, random) shares of a per-domain sample size.
struct SampleShares {
  std::size_t importance = 0;
  std::size_t recency = 0;
  std::size_t random = 0;
};
SampleShares sample_shares(std::size_t sample_size);

Result<std::vector<RawPattern>> mine_cross_domain_patterns(KorvaneDB& db,
                                                           const PatternConfig& config);

// Stable, highest confidence first (total order of doubles).
void sort_by_confidence(std::vector<RawPattern>& patterns);

}  // namespace korvane::patterns
