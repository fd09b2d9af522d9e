// Splitting oversized episodes into atomic facts linked back to them.
#include "base/encryption.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/types.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/write/write_path.h"
#include "engine/index/scoring_cache.h"
#include "engine/sessions/links.h"
#include "engine/store/savepoint.h"
#include "engine/upkeep/fact_split.h"
#include "engine/upkeep/upkeep.h"
#include "engine/write/record.h"

namespace korvane {
namespace {

constexpr std::string_view kCandidates =
    "SELECT rid, text, importance, half_life, namespace, domain FROM memories WHERE "
    "consolidation_status = 'active' AND storage_tier = 'hot' AND type = 'episodic' AND "
    "length(text) >= ?1 ORDER BY rid";
// Only a still-active episode is retired: one forgotten while the pass ran
// stays a tombstone.
constexpr std::string_view kRetire =
    "UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 WHERE rid = ?2 "
    "AND consolidation_status = 'active'";

// Children never rank above this, whatever the episode's importance.
constexpr double kChildImportanceCap = 0.7;
constexpr double kChildCertainty = 0.8;
constexpr std::string_view kChildSource = "consolidation";
constexpr std::string_view kChildKind = "atomic_fact";

struct Candidate {
  std::string rid;
  std::string stored_text;
  double importance = 0.0;
  double half_life = 0.0;
  std::string ns;
  std::string domain;
};

Result<std::vector<Candidate>> read_candidates(KorvaneDB& db, std::uint64_t min_chars) {
  std::vector<Candidate> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(kCandidates));
  KV_TRY(st.bind_int64(1, static_cast<std::int64_t>(
                              std::min<std::uint64_t>(min_chars, INT64_MAX))));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    out.push_back({st.column_text(0), st.column_text(1), st.column_double(2), st.column_double(3),
                   st.column_text(4), st.column_text(5)});
  }
  return out;
}

RecordRequest child_request(const Candidate& episode) {
  RecordRequest r;
  r.memory_type = "semantic";
  r.importance = std::min(episode.importance, kChildImportanceCap);
  r.valence = 0.0;
  r.half_life = episode.half_life;
  r.metadata = nlohmann::json::object();
  r.metadata["derived_from"] = episode.rid;
  r.metadata["kind"] = kChildKind;
  r.namespace_ = episode.ns;
  r.certainty = kChildCertainty;
  r.domain = episode.domain;
  r.source = std::string(kChildSource);
  return r;
}

// The key a child falls back to when its plain key already names another
// payload: the episode was corrected (or an attribute its children copy
// changed) after an earlier pass wrote part of its facts. The digest of the
// whole child request makes the key replay only that same child, so the pass
// neither stalls on the old claims nor writes a child twice.
std::string split_child_payload_key(std::string_view episode_rid, std::size_t index,
                                    const RecordRequest& child) {
  const Digest32 digest = WritePath::digest_of(WritePath::prepare(child, GateVerdict::kClean, {}),
                                               PayloadKind::kEngineEmbeds);
  return split_child_key(episode_rid, index) + ":" +
         hex_lower(ByteView(digest.data(), digest.size()));
}

// Writes fact `index`: under its plain key, which still replays a child
// written by an earlier pass over the same text, else under its payload key.
Result<std::string> record_child(KorvaneDB& db, std::string_view episode_rid, std::size_t index,
                                 RecordRequest& child) {
  child.idempotency_key = split_child_key(episode_rid, index);
  auto written = db.record_text_with_idempotency_routed(child, /*allow_queue=*/true, std::nullopt);
  if (written.ok() || written.error().kind() != ErrorKind::kIdempotencyConflict) return written;
  child.idempotency_key = split_child_payload_key(episode_rid, index, child);
  return db.record_text_with_idempotency_routed(child, /*allow_queue=*/true, std::nullopt);
}

// Marks the episode consolidated, in one transaction with the withdrawal of
// what was built on it; false when it was no longer active. The retirement
// logs no operation of its own: a peer learns of the split from the
// children's records and links, and keeps its own copy of the episode.
Result<bool> retire_episode(KorvaneDB& db, const Candidate& episode) {
  std::vector<std::string> invalidated;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "split_episode"));
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(kRetire));
    KV_TRY(st.bind_double(1, now_secs()));
    KV_TRY(st.bind_text(2, episode.rid));
    KV_TRY(st.run());
    if (guard->changes() != 1) return false;  // the savepoint rolls back nothing
    // A retired episode no longer backs what was built on it, as when it is
    // forgotten or corrected.
    KV_ASSIGN_OR_RETURN(invalidated,
                        db.invalidate_synthesis_dependents_in_tx(*guard, episode.rid));
    KV_TRY(sp.release());
  }
  db.scoring_cache().write([&](ScoringMap& map) {
    if (auto it = map.find(episode.rid); it != map.end()) {
      it->second.consolidation_status = "consolidated";
    }
  });
  db.scoring_cache().invalidate_syntheses(invalidated);
  return true;
}

}  // namespace

std::string split_child_key(std::string_view episode_rid, std::size_t index) {
  return "split:" + std::string(episode_rid) + ":" + std::to_string(index);
}

nlohmann::ordered_json SplitReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["episodes_scanned"] = episodes_scanned;
  j["episodes_split"] = episodes_split;
  j["atomic_facts_created"] = atomic_facts_created;
  j["sample_parent_rids"] = sample_parent_rids;
  j["errors"] = errors;
  return j;
}

Result<SplitReport> split_oversized_episodes(KorvaneDB& db, bool dry_run,
                                             std::uint64_t min_chars) {
  SplitReport report;
  report.dry_run = dry_run;
  KV_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, read_candidates(db, min_chars));
  for (const Candidate& episode : candidates) {
    std::string plain = episode.stored_text;
    if (db.is_encrypted()) {
      auto opened = db.encryption()->decrypt_string(episode.stored_text);
      if (!opened.ok()) {
        report.errors.push_back(episode.rid + ": decrypt failed: " + opened.error().message());
        continue;
      }
      plain = std::move(opened).value();
    }
    if (split::char_count(plain) < min_chars) continue;
    const std::vector<std::string> facts =
        split::segment_into_atomic_facts(plain, kSplitFactChars, kSplitMaxFacts);
    if (facts.size() < 2) continue;
    ++report.episodes_scanned;
    if (report.sample_parent_rids.size() < kUpkeepSampleLimit) {
      report.sample_parent_rids.push_back(episode.rid);
    }
    if (dry_run) {
      report.atomic_facts_created += facts.size();
      continue;
    }
    RecordRequest request = child_request(episode);
    std::vector<std::string> children;
    bool failed = false;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      request.text = facts[i];
      auto child = record_child(db, episode.rid, i, request);
      if (!child.ok()) {
        report.errors.push_back(episode.rid + ": child record failed: " + child.error().message());
        failed = true;
        continue;
      }
      RecordLink link{episode.rid, LinkType::derived_from()};
      if (auto linked = db.link(*child, link); !linked.ok()) {
        report.errors.push_back(*child + ": link to " + episode.rid +
                                " failed: " + linked.error().message());
      }
      children.push_back(std::move(child).value());
    }
    if (children.empty() || failed) continue;
    KV_ASSIGN_OR_RETURN(bool retired, retire_episode(db, episode));
    if (!retired) {
      report.errors.push_back(episode.rid + ": no longer active; left as it is");
      continue;
    }
    ++report.episodes_split;
    report.atomic_facts_created += children.size();
  }
  KV_LOG(kInfo, kSplitAuditTarget, "mega-blob split pass complete",
         {"episodes_scanned", report.episodes_scanned}, {"episodes_split", report.episodes_split},
         {"atomic_facts_created", report.atomic_facts_created}, {"errors", report.errors.size()});
  return report;
}

}  // namespace korvane
