/*
 * Answers recall from mounted packs by searching each pack's index, filtering and scoring the hits
 * against its cached rows, and reading text and metadata from the pack file only for hits that
 * survive. collect_pack_candidates_from does this for both entry points and tags each result with
 * its pack's position. collect_pack_candidates runs it over the whole mount snapshot and drops the
 * positions. recall_from_packs_for checks its arguments and resolves ids to packs first, then
 * removes superseded rids, sorts across packs and cuts to top_k.
 */
#include "engine/pack/pack_recall.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/pack/pack_file.h"
#include "engine/recall/recall_score.h"
#include "vector/chunk.h"

namespace korvane {
namespace {

constexpr std::string_view kSynthesisVerified = "verified";

}  // namespace

// A chain of early rejections: a row passes only when no filter that is set objects to it, so a
// new filter belongs above the status check at the end.
bool PackFilters::admits(const ScoringRow& row) const {
  // Sealing keeps every live row, syntheses the publisher's recall no longer
  // serves among them; a pack serves no more of them than its publisher
  // does. Deciding here rather than at sealing covers packs already sealed.
  if (row.synthesis_state && *row.synthesis_state != kSynthesisVerified) return false;
  if (time_window && (row.created_at < time_window->first || row.created_at > time_window->second)) {
    return false;
  }
  // Written as a negated >= so that a row whose own certainty is NaN is rejected; a plain < would
  // be false for it and let it through.
  if (certainty_min && !(row.certainty >= *certainty_min)) return false;
  if (memory_type && row.type != *memory_type) return false;
  if (namespace_ && row.namespace_ != *namespace_) return false;
  if (domain && row.domain != *domain) return false;
  if (source && row.source != *source) return false;
  // Active rows pass and consolidated ones pass on request. A row with any other status is
  // rejected whatever the filters say.
  if (row.consolidation_status == "active") return true;
  return include_consolidated && row.consolidation_status == "consolidated";
}

// A NaN end makes its comparison in admits false, which silently switches off that end of the
// window, while a NaN certainty floor makes the negated >= true for each row and rejects them all.
// Infinite values are let through, since they compare normally and act as an open end.
Status refuse_nan_filter_bounds(std::string_view op,
                                const std::optional<std::pair<double, double>>& time_window,
                                std::optional<double> certainty_min) {
  if (certainty_min && std::isnan(*certainty_min)) {
    return Error::invalid_scalar(op, "certainty_min", *certainty_min);
  }
  if (time_window) {
    for (const double end : {time_window->first, time_window->second}) {
      if (std::isnan(end)) return Error::invalid_scalar(op, "time_window", end);
    }
  }
  return ok_status();
}

namespace pack {
namespace {

// The trust label is the one held by the mount; name, version and digest are what the manifest
// declares.
PackProvenance provenance_of(const MountedPack& p) {
  const PackManifest& m = p.manifest();
  return PackProvenance{p.pack_id(), m.name, m.version, std::string(trust_label(p.trust())),
                        m.content_digest};
}

bool unit_interval(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// Reads rid, text and metadata of the rows under `n` rids (?1 to ?n), each
// value from the row itself. Left to itself SQLite may answer from any index
// that holds these columns, and an edited file can add one whose entries
// carry other text while the rows, all the content digest vouches for, stay
// as sealed. The key index the mount vetted only finds the rows.
std::string rows_by_rid_sql(const MountedPack& p, std::size_t n) {
  const std::string asked = " IN (" + db::numbered_placeholders(n) + ")";
  // With no vetted key index the table itself is scanned, which is slower but still reads the
  // values from the rows.
  if (!p.key_index()) {
    return "SELECT rid, text, metadata FROM memories NOT INDEXED WHERE rid" + asked;
  }
  // The alias k is used only to turn rids into rowids, and m then reads each row by rowid, which
  // NOT INDEXED still allows. CROSS JOIN keeps SQLite from reordering the two, so k stays the
  // outer loop.
  return "SELECT m.rid, m.text, m.metadata FROM memories AS k INDEXED BY " +
         quoted_identifier(*p.key_index()) +
         " CROSS JOIN memories AS m NOT INDEXED ON m.rowid = k.rowid WHERE k.rid" + asked;
}

// A pack row's metadata as recall returns it. Metadata that does not parse,
// or nests deeper than a JSON value may (which the store never writes and the
// binding would refuse to return), reads as an empty object: one damaged row
// of a pack must not fail the host's recall.
nlohmann::json pack_metadata(const std::string& text) {
  bool too_deep = false;
  // The outermost container is reported at depth 0, so kMaxJsonDepth nested containers are
  // accepted and one more is refused. After that the guard returns false for each later event, so
  // the parser stops keeping values.
  auto depth_guard = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  // The last argument turns exceptions off: bad syntax comes back as a discarded value instead of
  // a throw.
  nlohmann::json parsed = nlohmann::json::parse(text, depth_guard, false);
  // Both tests are needed, because a value rejected by the callback can come back as null and not
  // as discarded.
  if (too_deep || parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

// Text and metadata of the kept hits, read from the pack file.
Status fetch_pack_text_metadata(const MountedPack& p, std::vector<RecallResult>& kept) {
  if (kept.empty()) return ok_status();
  // Keyed by rid because the query returns rows in no promised order, while kept must stay in hit
  // order.
  std::unordered_map<std::string, std::pair<std::string, std::string>> rows;
  KV_TRY(p.with_conn([&](db::Connection& conn) -> Status {
    // One statement per chunk, since the number of placeholders varies: 1200 kept hits are read as
    // 500, 500 and 200.
    for (std::size_t start = 0; start < kept.size(); start += kPackFetchChunk) {
      const std::size_t n = std::min(kPackFetchChunk, kept.size() - start);
      KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(rows_by_rid_sql(p, n)));
      for (std::size_t i = 0; i < n; ++i) {
        KV_TRY(st.bind_text(static_cast<int>(i + 1), kept[start + i].rid));
      }
      for (;;) {
        KV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        // NULL metadata becomes the text of an empty object, so it takes the same path through
        // pack_metadata as stored JSON.
        rows[st.column_text(0)] = {st.column_text(1),
                                   st.column_is_null(2) ? std::string("{}") : st.column_text(2)};
      }
    }
    return ok_status();
  }));
  for (RecallResult& r : kept) {
    auto it = rows.find(r.rid);
    // A hit with no row in the file stays in the results, with the text and metadata
    // score_candidate left in it.
    if (it == rows.end()) continue;
    r.text = std::move(it->second.first);
    r.metadata = pack_metadata(it->second.second);
  }
  return ok_status();
}

// Size is checked before the elements, and the error for a NaN or infinite element gives its
// index.
Status validate_query(std::span<const float> query, std::size_t dim) {
  static constexpr std::string_view kOp = "recall_from_packs_for";
  if (query.size() != dim) {
    return Error::invalid_embedding(kOp, "dimension mismatch: expected " + std::to_string(dim) +
                                             ", got " + std::to_string(query.size()));
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return Error::invalid_embedding(
          kOp, "non-finite element " + format_double(query[i]) + " at index " + std::to_string(i),
          i);
    }
  }
  return ok_status();
}

}  // namespace

// Packs are handled one after another, and a failed text fetch in one of them fails the whole call
// with no partial list.
Result<std::vector<std::pair<std::size_t, RecallResult>>> collect_pack_candidates_from(
    const std::vector<PackHandle>& packs, const PackSearch& search, const LearnedWeights& weights,
    const PackFilters& filters) {
  std::vector<std::pair<std::size_t, RecallResult>> out;
  if (packs.empty()) return out;
  // Saturating: a top_k past a 64-bit eighth must not wrap the budget to 0.
  const std::size_t k = search.top_k > kPackCandidateCap / 8
                            ? kPackCandidateCap
                            : std::min<std::size_t>(8 * search.top_k, kPackCandidateCap);
  // A floor outside [0, 1] counts as none here. recall_from_packs_for has already refused such a
  // value, but a direct caller may pass one.
  const double base_floor =
      search.pack_only && search.min_similarity && unit_interval(*search.min_similarity)
          ? *search.min_similarity
          : 0.0;
  for (std::size_t pos = 0; pos < packs.size(); ++pos) {
    const MountedPack& p = *packs[pos];
    const std::size_t vectors = p.index().live_count();
    // An empty pack adds nothing but still uses up its position, so pos keeps matching the
    // caller's list.
    if (vectors == 0) continue;
    double floor = 0.0;
    if (search.pack_only) {
      const std::optional<double>& rec = p.manifest().recommended_min_similarity;
      // The stricter floor wins: a caller's 0.1 with a recommended 0.9 gives 0.9. A recommendation
      // out of range, such as 1.5, counts as 0 and leaves the caller's floor in force.
      floor = std::max(base_floor, rec && unit_interval(*rec) ? *rec : 0.0);
    }
    const double multiplier = tier_multiplier(p.trust());
    const PackProvenance prov = provenance_of(p);
    std::size_t s = std::min(std::max<std::size_t>(vectors, 1), k);
    std::vector<RecallResult> kept;
    // In pack-only mode each round doubles the search until enough hits pass. With 1000 vectors
    // and top_k 5 the sizes can run 40, 80, 160, 320, 640, 1000.
    for (;;) {
      // A wider search starts over and finds the earlier hits again, so keeping the last round's
      // results would duplicate them.
      kept.clear();
      const std::vector<Hit> hits = p.index().search(search.query, s);
      for (const IndexedHit& h : chunk::collapse_to_parents_indexed(hits)) {
        auto row = p.cache().find(h.rid);
        // A hit without a scoring row can be neither filtered nor scored, so it is dropped.
        if (row == p.cache().end() || !filters.admits(row->second)) continue;
        // A distance of 0.25 gives 0.75, and any distance above 1 gives 0 and not a negative
        // similarity.
        const double similarity = std::max(1.0 - h.distance, 0.0);
        if (search.pack_only && similarity < floor) continue;
        RecallResult r = score_candidate(h.rid, row->second, similarity, weights,
                                         search.query_sentiment, search.now);
        // Only the total is scaled by trust; the parts in r.scores stay as computed.
        r.score *= multiplier;
        r.why_retrieved.push_back("pack:" + p.manifest().name);
        r.pack = prov;
        kept.push_back(std::move(r));
      }
      // Host mode stops after one round. Pack-only mode stops when top_k hits pass or when the
      // last search already asked for every vector, which also ensures the loop ends.
      if (!search.pack_only || kept.size() >= search.top_k || s >= vectors) break;
      s = std::min(2 * s, vectors);
    }
    // Fetched after the loop, so rounds that are thrown away cost no file reads.
    KV_TRY(fetch_pack_text_metadata(p, kept));
    for (RecallResult& r : kept) out.emplace_back(pos, std::move(r));
  }
  return out;
}

Result<std::vector<RecallResult>> collect_pack_candidates(KorvaneDB& db,
                                                          std::span<const float> query,
                                                          std::size_t top_k, double now,
                                                          double query_sentiment,
                                                          const LearnedWeights& weights,
                                                          const PackFilters& filters) {
  // The false selects host mode: one search per pack, with no similarity floor.
  PackSearch search{query, top_k, now, query_sentiment, false, std::nullopt};
  KV_ASSIGN_OR_RETURN(auto found, collect_pack_candidates_from(PackRegistry::snapshot(db), search,
                                                               weights, filters));
  std::vector<RecallResult> out;
  out.reserve(found.size());
  for (auto& [pos, r] : found) out.push_back(std::move(r));
  return out;
}

Result<std::vector<PackHandle>> resolve_pack_allowlist(const KorvaneDB& db,
                                                       const std::vector<std::string>& ids) {
  std::vector<PackHandle> snapshot = PackRegistry::snapshot(db);
  std::unordered_set<std::string_view> mounted;
  for (const PackHandle& p : snapshot) mounted.insert(p->pack_id());
  for (const std::string& id : ids) {
    if (!mounted.contains(id)) return Error::pack_not_mounted(id);
  }
  // Filtering the snapshot, and not building a list from ids, keeps mount order and returns a pack
  // once even if its id is listed twice. An empty id list gives an empty result.
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::erase_if(snapshot, [&](const PackHandle& p) { return !wanted.contains(p->pack_id()); });
  return snapshot;
}

// The handles are dropped at once, so the answer holds only for this moment; recall_from_packs_for
// resolves the ids again.
Status validate_pack_allowlist(const KorvaneDB& db, const std::vector<std::string>& ids) {
  KV_TRY(resolve_pack_allowlist(db, ids));
  return ok_status();
}

Status validate_min_similarity(std::optional<double> min_similarity) {
  if (min_similarity && !unit_interval(*min_similarity)) {
    return Error::invalid_input("min_similarity must be within [0, 1], got " +
                                format_double(*min_similarity));
  }
  return ok_status();
}

// The order of checks decides which error a caller sees: bad bounds come before unknown ids, and
// an unknown id is an error even when top_k is 0. The query vector is checked only if a search
// will run.
Result<std::vector<RecallResult>> recall_from_packs_for(
    KorvaneDB& db, const std::vector<std::string>& ids, std::span<const float> query,
    const std::optional<std::string>& query_text, std::size_t top_k,
    std::optional<double> min_similarity, const PackFilters& filters) {
  KV_TRY(validate_min_similarity(min_similarity));
  KV_TRY(refuse_nan_filter_bounds("recall_from_packs_for", filters.time_window,
                                  filters.certainty_min));
  KV_ASSIGN_OR_RETURN(std::vector<PackHandle> packs, resolve_pack_allowlist(db, ids));
  if (top_k == 0 || packs.empty()) return std::vector<RecallResult>();
  KV_TRY(validate_query(query, db.embedding_dim()));
  KV_ASSIGN_OR_RETURN(LearnedWeights weights, db.load_learned_weights());
  // Without query text the sentiment is 0.0.
  PackSearch search{query, top_k, now_secs(),
                    query_text ? detect_query_sentiment(*query_text) : 0.0, true, min_similarity};
  KV_ASSIGN_OR_RETURN(auto found, collect_pack_candidates_from(packs, search, weights, filters));

  std::vector<std::string> rids;
  rids.reserve(found.size());
  for (const auto& [pos, r] : found) rids.push_back(r.rid);
  // Superseded rows go before the cut, so lower-ranked candidates can take their places.
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> superseded, db.superseded_rids_among(rids));
  if (!superseded.empty()) {
    std::erase_if(found, [&](const auto& e) { return superseded.contains(e.second.rid); });
  }
  // Equal scores are ordered by pack position and then by rid, so ties do not depend on the order
  // of hits.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.score > b.second.score) return true;
    if (b.second.score > a.second.score) return false;
    if (a.first != b.first) return a.first < b.first;
    return a.second.rid < b.second.rid;
  });
  if (found.size() > top_k) found.resize(top_k);
  std::vector<RecallResult> out;
  out.reserve(found.size());
  for (auto& [pos, r] : found) out.push_back(std::move(r));
  return out;
}

}  // namespace pack
}  // namespace korvane
