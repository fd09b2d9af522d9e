/*
 * Computes how strongly a proposition's claims support or attack it, and how the two sides
 * conflict, and keeps the results in two SQLite tables. Both computations fetch the live claims of
 * a proposition and regime, hash them, and return the stored row if its version, hash and status
 * still match. Otherwise they split the claims by polarity, discount dependent ones, and store the
 * new result. The contest path also compares the new flags with the stored ones and files records
 * for affected moves when certain flags first appear. Nothing here opens a transaction; the writes
 * run in whatever one the caller holds.
 */
#include "knowledge/warrant.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/hex.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane::graph {
namespace {

// The two tags differ so that the same claims give unrelated digests for the two tables. Stored
// hashes depend on these bytes, so changing a tag makes the stored rows miss and be computed
// again.
constexpr std::string_view kMobilityTag = "korvanedb.warrant.v";
constexpr std::string_view kContestTag = "korvanedb.contest.v";
// Zero, "claims", zero: separates the header of a digest from its claims.
constexpr std::string_view kClaimsSection{"\0claims\0", 8};

// Dependence discount constants: a shared lineage name adds up to half, an
// extractor shared with every other claim adds 0.3, and self-generated
// evidence corroborated only by more self-generated evidence adds 0.7.
constexpr double kLineageShare = 0.5;
constexpr double kExtractorShare = 0.3;
constexpr double kSelfGenPenalty = 0.7;
// The number of modality signals a claim can carry.
constexpr double kModalityCount = 6.0;
// Duplication risk: much mass from little independent evidence.
constexpr double kDuplicationMass = 2.0;
constexpr double kDuplicationIndependence = 2.0;
constexpr double kMilli = 1000.0;

// The components this tier fills in. The list is stored with the row so that a reader can tell
// them from components that were left unset.
constexpr std::array<std::string_view, 4> kWriteTierComponents = {
    "support_mass", "attack_mass", "modality_consilience", "self_gen_local"};

// The reader picks columns by position, so their order is part of its contract. Sorting by id also
// fixes the order in which weights are added, which keeps the floating-point sums reproducible.
constexpr std::string_view kFetchClaimsSql =
    "SELECT claim_id, polarity, weight, extractor, source_lineage, self_generated, "
    "modality_signal, source_memory_rid, namespace, valid_from, valid_to FROM claims "
    "WHERE proposition_id = ?1 AND regime_tag = ?2 AND tombstoned = 0 ORDER BY claim_id ASC";

// Used for both the SELECT and the INSERT. A change in order or number also affects the indexes in
// row_to_mobility_state, the 24 placeholders, the UPDATE list and the binds.
constexpr std::string_view kMobilityColumns =
    "proposition_id, regime, snapshot_ts, support_mass, attack_mass, source_diversity, "
    "effective_independence, temporal_coherence, transportability, mutability, "
    "load_bearingness, modality_consilience, self_gen_local, self_gen_ancestral, "
    "contamination_risk, novelty_isolation, tier_write_components, tier_read_components, "
    "tier_bg_components, formula_version, content_hash, live_claim_count, state_status, "
    "computed_at";

// Shared by reading and writing in the same way: row_to_contest_state reads these by position, and
// write_contest_state numbers its parameters in this order, starting at 1.
constexpr std::string_view kContestColumns =
    "proposition_id, regime, support_mass, attack_mass, support_effective_independence, "
    "attack_effective_independence, support_distinct_source_count, "
    "attack_distinct_source_count, same_source_opposite_polarity_count, "
    "same_artifact_extractor_polarity_conflict_count, temporal_overlap_conflict_count, "
    "temporal_separable_opposition_count, referent_schema_heterogeneity_count, "
    "heuristic_flags, derivation_version, content_hash, live_claim_count, state_status, "
    "computed_at";

// A weight or time in thousandths, rounded half away from zero; NaN is 0 and
// values beyond the 64-bit range saturate.
std::int64_t milli(double v) {
  // Converting NaN to an integer is undefined, so it is mapped before the arithmetic.
  if (std::isnan(v)) return 0;
  // Changes below a thousandth are mostly invisible to the hashes: weights 0.7 and 0.7004 both
  // become 700, so such an edit keeps the stored row valid.
  const double scaled = std::round(v * kMilli);
  // As a double this literal rounds up to 2^63, which no longer fits the integer type. Comparing
  // with >= therefore catches the first value that would overflow the cast.
  constexpr double kMax = 9223372036854775807.0;
  if (scaled >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Makes the digests independent of the order of the input. The pointers refer into `claims`, which
// must stay alive and unmodified while they are used.
std::vector<const ClaimRow*> sorted_by_id(const std::vector<ClaimRow>& claims) {
  std::vector<const ClaimRow*> out;
  for (const ClaimRow& c : claims) out.push_back(&c);
  std::stable_sort(out.begin(), out.end(),
                   [](const ClaimRow* a, const ClaimRow* b) { return a->claim_id < b->claim_id; });
  return out;
}

// Both digests begin with the tag, the version as four little-endian bytes and the section marker.
// Raising a version therefore changes the hash even when the claims stay the same.
Blake3Hasher hash_header(std::string_view tag, std::uint32_t version) {
  Blake3Hasher h;
  h.update(tag);
  h.update_u32_le(version);
  h.update(kClaimsSection);
  return h;
}

// Yields the whole list or nothing: text that does not parse, a value that is not an array, or one
// element that is not a string gives an empty list. For example, ["a", 1] gives no names, not just
// "a".
std::vector<std::string> json_string_list(std::string_view text) {
  std::vector<std::string> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return {};
  for (const auto& v : j) {
    // Drops the names already collected, so a caller never works with a partial list.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::string> json_list_text(const std::vector<std::string>& list) {
  // dump() throws on strings that are not valid UTF-8; the exception becomes an error status here.
  try {
    return nlohmann::json(list).dump();
  } catch (const std::exception& e) {
    return Error::serialization(e.what());
  }
}

// A claim whose polarity is neither 1 nor -1 lands on neither side, though it still takes part in
// the hashes and in live_claim_count. The pointers refer into `claims`.
void split_polarity(const std::vector<ClaimRow>& claims, std::vector<const ClaimRow*>& support,
                    std::vector<const ClaimRow*>& attack) {
  for (const ClaimRow& c : claims) {
    if (c.polarity == 1) support.push_back(&c);
    if (c.polarity == -1) attack.push_back(&c);
  }
}

MobilityState row_to_mobility_state(const db::Statement& s) {
  MobilityState m;
  m.proposition_id = s.column_text(0);
  m.regime = s.column_text(1);
  m.snapshot_ts = s.column_double(2);
  // Listed in column order, since the loop below assigns columns 3 to 15 one after another. A NULL
  // column leaves its component empty, which is different from 0.
  std::optional<double>* comps[] = {&m.support_mass,        &m.attack_mass,
                                    &m.source_diversity,    &m.effective_independence,
                                    &m.temporal_coherence,  &m.transportability,
                                    &m.mutability,          &m.load_bearingness,
                                    &m.modality_consilience, &m.self_gen_local,
                                    &m.self_gen_ancestral,  &m.contamination_risk,
                                    &m.novelty_isolation};
  int col = 3;
  for (auto* c : comps) *c = s.column_opt_double(col++);
  m.tier_write_components = json_string_list(s.column_text_view(16));
  m.tier_read_components = json_string_list(s.column_text_view(17));
  m.tier_bg_components = json_string_list(s.column_text_view(18));
  m.formula_version = static_cast<std::int32_t>(s.column_int64(19));
  m.content_hash = s.column_text(20);
  m.live_claim_count = s.column_int64(21);
  m.state_status = s.column_text(22);
  m.computed_at = s.column_int64(23);
  return m;
}

ContestState row_to_contest_state(const db::Statement& s) {
  ContestState c;
  c.proposition_id = s.column_text(0);
  c.regime = s.column_text(1);
  c.support_mass = s.column_double(2);
  c.attack_mass = s.column_double(3);
  c.support_effective_independence = s.column_double(4);
  c.attack_effective_independence = s.column_double(5);
  c.support_distinct_source_count = s.column_int64(6);
  c.attack_distinct_source_count = s.column_int64(7);
  c.same_source_opposite_polarity_count = s.column_int64(8);
  c.same_artifact_extractor_polarity_conflict_count = s.column_int64(9);
  c.temporal_overlap_conflict_count = s.column_int64(10);
  c.temporal_separable_opposition_count = s.column_int64(11);
  c.referent_schema_heterogeneity_count = s.column_int64(12);
  c.heuristic_flags = s.column_int64(13);
  c.derivation_version = static_cast<std::int32_t>(s.column_int64(14));
  c.content_hash = s.column_text(15);
  c.live_claim_count = s.column_int64(16);
  c.state_status = s.column_text(17);
  c.computed_at = s.column_int64(18);
  return c;
}

// Two claims get the same key only if their whole lineage lists agree; sharing one name is not
// enough. This relies on normalize_lineage having sorted the names, so that ["b","a"] and
// ["a","b"] both give a, b. The separator keeps the pair "a", "b" apart from a single name "ab".
std::string lineage_key(const ClaimRow& c) {
  std::string key;
  for (std::size_t i = 0; i < c.source_lineage.size(); ++i) {
    if (i) key += '\x01';
    key += c.source_lineage[i];
  }
  return key;
}

// The four pair counts between supporting and attacking claims.
void pair_counts(const std::vector<const ClaimRow*>& support,
                 const std::vector<const ClaimRow*>& attack, ContestState& st) {
  // Counting supporters per key lets each attacker add all its pairs at once. Two supporters and
  // three attackers with the same key give 2 + 2 + 2 = 6 pairs.
  std::unordered_map<std::string, std::int64_t> support_keys;
  std::unordered_map<std::string, std::vector<std::string>> extractors_by_rid;
  for (const ClaimRow* s : support) {
    // Claims without lineage are left out; otherwise their equal empty keys would make claims of
    // unknown origin look like one source.
    if (!s->source_lineage.empty()) ++support_keys[lineage_key(*s)];
    if (s->source_memory_rid) extractors_by_rid[*s->source_memory_rid].push_back(s->extractor);
  }
  for (const ClaimRow* a : attack) {
    if (!a->source_lineage.empty()) {
      auto it = support_keys.find(lineage_key(*a));
      if (it != support_keys.end()) st.same_source_opposite_polarity_count += it->second;
    }
    if (a->source_memory_rid) {
      auto it = extractors_by_rid.find(*a->source_memory_rid);
      if (it != extractors_by_rid.end()) {
        for (const std::string& e : it->second) {
          // Counts pairs in which different extractors read opposite polarities from the same
          // memory. A pair from one and the same extractor is not counted here.
          if (e != a->extractor) ++st.same_artifact_extractor_polarity_conflict_count;
        }
      }
    }
  }
  // A missing bound means the claim has no limit on that side, so a claim without any dates
  // overlaps every dated one.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const ClaimRow* s : support) {
    const double s_start = s->valid_from.value_or(-kInf);
    const double s_end = s->valid_to.value_or(kInf);
    for (const ClaimRow* a : attack) {
      const double a_start = a->valid_from.value_or(-kInf);
      const double a_end = a->valid_to.value_or(kInf);
      // The comparison is strict, so intervals that merely touch overlap: 1 to 5 against 5 to 9 is
      // a conflict, against 6 to 9 it is separable. Each pair raises exactly one of the two
      // counters, so together they add up to supporters times attackers.
      if (a_start > s_end || s_start > a_end) {
        ++st.temporal_separable_opposition_count;
      } else {
        ++st.temporal_overlap_conflict_count;
      }
    }
  }
}

Status write_contest_state(db::Connection& conn, const ContestState& c) {
  // Keeps one row per proposition and regime, so a new result replaces the old one. The UPDATE
  // part reuses the numbered parameters of the INSERT, and each value is bound once.
  std::string sql = "INSERT INTO contest_state (" + std::string(kContestColumns) +
                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                    "?16, ?17, ?18, ?19) ON CONFLICT(proposition_id, regime) DO UPDATE SET "
                    "support_mass = ?3, attack_mass = ?4, support_effective_independence = ?5, "
                    "attack_effective_independence = ?6, support_distinct_source_count = ?7, "
                    "attack_distinct_source_count = ?8, same_source_opposite_polarity_count = ?9, "
                    "same_artifact_extractor_polarity_conflict_count = ?10, "
                    "temporal_overlap_conflict_count = ?11, "
                    "temporal_separable_opposition_count = ?12, "
                    "referent_schema_heterogeneity_count = ?13, heuristic_flags = ?14, "
                    "derivation_version = ?15, content_hash = ?16, live_claim_count = ?17, "
                    "state_status = ?18, computed_at = ?19";
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  KV_TRY(s.bind_text(1, c.proposition_id));
  KV_TRY(s.bind_text(2, c.regime));
  KV_TRY(s.bind_double(3, c.support_mass));
  KV_TRY(s.bind_double(4, c.attack_mass));
  KV_TRY(s.bind_double(5, c.support_effective_independence));
  KV_TRY(s.bind_double(6, c.attack_effective_independence));
  // Bound to parameters 7 to 15 in this order, which has to follow kContestColumns.
  const std::int64_t counts[] = {c.support_distinct_source_count,
                                 c.attack_distinct_source_count,
                                 c.same_source_opposite_polarity_count,
                                 c.same_artifact_extractor_polarity_conflict_count,
                                 c.temporal_overlap_conflict_count,
                                 c.temporal_separable_opposition_count,
                                 c.referent_schema_heterogeneity_count,
                                 c.heuristic_flags,
                                 c.derivation_version};
  int idx = 7;
  for (std::int64_t v : counts) KV_TRY(s.bind_int64(idx++, v));
  KV_TRY(s.bind_text(16, c.content_hash));
  KV_TRY(s.bind_int64(17, c.live_claim_count));
  KV_TRY(s.bind_text(18, c.state_status));
  KV_TRY(s.bind_int64(19, c.computed_at));
  return s.run();
}

}  // namespace

// Sorting gives equal sets the same form for hashing and key comparison. Removing repeats matters
// to compute_omegas, which counts holders per name: ["b","a","b"] would otherwise make b look
// shared by two claims. Malformed text is treated as no lineage.
std::vector<std::string> normalize_lineage(std::string_view json_text) {
  std::vector<std::string> names = json_string_list(json_text);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<ClaimRow>> fetch_claims_for_mobility(db::Connection& conn,
                                                        std::string_view proposition_id,
                                                        std::string_view regime) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kFetchClaimsSql));
  KV_TRY(s.bind_text(1, proposition_id));
  KV_TRY(s.bind_text(2, regime));
  std::vector<ClaimRow> rows;
  while (true) {
    // A failed step returns its error and drops the rows read so far, so a partial set of claims
    // is never scored.
    KV_ASSIGN_OR_RETURN(bool has_row, s.step());
    if (!has_row) break;
    ClaimRow r;
    r.claim_id = s.column_text(0);
    r.polarity = static_cast<std::int32_t>(s.column_int64(1));
    r.weight = s.column_double(2);
    r.extractor = s.column_text(3);
    r.source_lineage = normalize_lineage(s.column_text_view(4));
    r.self_generated = s.column_int64(5) != 0;
    r.modality_signal = s.column_text(6);
    r.source_memory_rid = s.column_opt_text(7);
    r.ns = s.column_text(8);
    r.valid_from = s.column_opt_double(9);
    r.valid_to = s.column_opt_double(10);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Returns one discount factor per claim, in input order. A claim that depends on no other gets 1;
// the largest possible divisor is 1.5 + 0.3 + 0.7 = 2.5, so no factor falls below 0.4. Two
// self-generated claims with the same extractor and the same single lineage name reach that floor.
// Callers pass one polarity at a time, so claims are compared only within their own side.
std::vector<double> compute_omegas(const std::vector<const ClaimRow*>& claims) {
  const std::size_t n = claims.size();
  std::vector<double> omegas;
  if (n == 0) return omegas;
  // The keys are views of the names inside the claims, so the claims must outlive the map.
  std::map<std::string_view, std::size_t> holders;
  for (const ClaimRow* c : claims) {
    for (const std::string& name : c->source_lineage) ++holders[name];
  }
  const double distinct = static_cast<double>(holders.size());
  std::size_t self_generated = 0;
  for (const ClaimRow* c : claims) self_generated += c->self_generated ? 1 : 0;
  for (const ClaimRow* c : claims) {
    double lineage = 1.0;
    // A claim without lineage gets no lineage discount, whatever the others share.
    if (!holders.empty() && !c->source_lineage.empty()) {
      std::size_t shared = 0;
      for (const std::string& name : c->source_lineage) shared += holders[name] >= 2 ? 1 : 0;
      // The share is taken over all distinct names on this side, not over the claim's own. With
      // lineages {a} and {a, b}, only a has two holders, so both claims get 1/2 * 0.5 + 1 = 1.25.
      lineage = (static_cast<double>(shared) / distinct) * kLineageShare + 1.0;
    }
    double extractor = 0.0;
    // A single claim has no others to compare with, and n - 1 would be a zero divisor.
    if (n > 1) {
      std::size_t same = 0;
      for (const ClaimRow* o : claims) {
        if (o != c && o->extractor == c->extractor) ++same;
      }
      // With three claims of which two share an extractor, each of those two gets 1/2 * 0.3 =
      // 0.15, and the third gets 0.
      extractor = (static_cast<double>(same) / static_cast<double>(n - 1)) * kExtractorShare;
    }
    // The penalty falls on self-generated claims only, and only when there are at least two; a
    // lone one keeps its full factor.
    const double self_gen = c->self_generated && self_generated >= 2 ? kSelfGenPenalty : 0.0;
    omegas.push_back(1.0 / ((lineage + extractor) + self_gen));
  }
  return omegas;
}

// Two claims of weight 1 count as 2.0 when independent, but as 0.8 when each is discounted to 0.4.
double accumulate_mass(const std::vector<const ClaimRow*>& claims) {
  const std::vector<double> omegas = compute_omegas(claims);
  double mass = 0.0;
  for (std::size_t i = 0; i < claims.size(); ++i) mass += omegas[i] * claims[i]->weight;
  return mass;
}

// Counts names, not claims. Claims without lineage add nothing, so a side that has claims can
// still report 0.
std::int64_t distinct_source_count(const std::vector<const ClaimRow*>& claims) {
  std::set<std::string_view> names;
  for (const ClaimRow* c : claims) names.insert(c->source_lineage.begin(), c->source_lineage.end());
  return static_cast<std::int64_t>(names.size());
}

// Identifies the claim set behind a mobility row. Namespace, source memory and validity dates are
// left out: the write-tier components do not use them, so a change there does not force a new
// snapshot. With no claims the digest covers just the header, which is still a stable value to
// compare.
std::string content_hash(const std::vector<ClaimRow>& claims) {
  Blake3Hasher h = hash_header(kMobilityTag, kMobilityFormulaVersion);
  for (const ClaimRow* c : sorted_by_id(claims)) {
    h.update(c->claim_id).update("|");
    // The cast turns polarity -1 into 0xFFFFFFFF, which gives the signed value a fixed byte form.
    h.update_u32_le(static_cast<std::uint32_t>(c->polarity)).update("|");
    h.update_byte(c->self_generated ? 1 : 0).update("|");
    h.update(c->extractor).update("|");
    h.update(c->modality_signal).update("|");
    h.update_u64_le(static_cast<std::uint64_t>(milli(c->weight))).update("|");
    for (const std::string& name : c->source_lineage) h.update(name).update(",");
    // The zero byte closes a claim, so that its variable-length lineage list is set apart from the
    // next claim's id.
    h.update_byte(0);
  }
  const Digest32 d = h.finalize();
  return hex_lower(ByteView(d.data(), d.size()));
}

// Also covers namespace, source memory and validity dates, because these feed the namespace and
// pair counts of the contest row. The order of fields and separators determines the stored hashes;
// changing it makes existing rows count as outdated.
std::string contest_content_hash(const std::vector<ClaimRow>& claims) {
  Blake3Hasher h = hash_header(kContestTag, kContestDerivationVersion);
  for (const ClaimRow* c : sorted_by_id(claims)) {
    h.update(c->claim_id).update("|");
    h.update_u32_le(static_cast<std::uint32_t>(c->polarity)).update("|");
    h.update(c->extractor).update("|");
    h.update(c->ns).update("|");
    // A missing memory id leaves the field empty, but the separator after it is still written, so
    // later fields do not move up.
    if (c->source_memory_rid) h.update(*c->source_memory_rid);
    h.update("|");
    h.update_u64_le(static_cast<std::uint64_t>(milli(c->weight))).update("|");
    for (const std::string& name : c->source_lineage) h.update(name).update(",");
    h.update("|");
    // Missing dates take the extreme integers, matching the unlimited intervals in pair_counts.
    // They therefore hash differently from a date of 0.
    const std::int64_t from =
        c->valid_from ? milli(*c->valid_from) : std::numeric_limits<std::int64_t>::min();
    const std::int64_t to =
        c->valid_to ? milli(*c->valid_to) : std::numeric_limits<std::int64_t>::max();
    h.update_u64_le(static_cast<std::uint64_t>(from));
    h.update_u64_le(static_cast<std::uint64_t>(to));
    h.update_byte(0);
  }
  const Digest32 d = h.finalize();
  return hex_lower(ByteView(d.data(), d.size()));
}

Result<std::optional<MobilityState>> read_latest_state(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime) {
  // The table keeps a row per snapshot time, and only the newest is wanted. Finding no row is a
  // normal, empty result and not an error.
  const std::string sql = "SELECT " + std::string(kMobilityColumns) +
                          " FROM mobility_state WHERE proposition_id = ?1 AND regime = ?2 "
                          "ORDER BY snapshot_ts DESC LIMIT 1";
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  KV_TRY(s.bind_text(1, proposition_id));
  KV_TRY(s.bind_text(2, regime));
  KV_ASSIGN_OR_RETURN(bool has_row, s.step());
  if (!has_row) return std::optional<MobilityState>();
  return std::optional<MobilityState>(row_to_mobility_state(s));
}

Status upsert_mobility_state_inner(db::Connection& conn, const MobilityState& m) {
  // The lists are serialized before any SQL runs, so a name that cannot be encoded fails the call
  // without a write.
  KV_ASSIGN_OR_RETURN(std::string write_tier, json_list_text(m.tier_write_components));
  KV_ASSIGN_OR_RETURN(std::string read_tier, json_list_text(m.tier_read_components));
  KV_ASSIGN_OR_RETURN(std::string bg_tier, json_list_text(m.tier_bg_components));
  std::string sql = "INSERT INTO mobility_state (" + std::string(kMobilityColumns) + ") VALUES (";
  // Produces "?1, ?2" and so on up to ?24, one per name in kMobilityColumns.
  for (int i = 1; i <= 24; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  // The snapshot time is part of the key: a later time adds a row and keeps the history, while the
  // same time overwrites its row.
  sql +=
      ") ON CONFLICT(proposition_id, regime, snapshot_ts) DO UPDATE SET support_mass = ?4, "
      "attack_mass = ?5, source_diversity = ?6, effective_independence = ?7, "
      "temporal_coherence = ?8, transportability = ?9, mutability = ?10, load_bearingness = ?11, "
      "modality_consilience = ?12, self_gen_local = ?13, self_gen_ancestral = ?14, "
      "contamination_risk = ?15, novelty_isolation = ?16, tier_write_components = ?17, "
      "tier_read_components = ?18, tier_bg_components = ?19, formula_version = ?20, "
      "content_hash = ?21, live_claim_count = ?22, state_status = ?23, computed_at = ?24";
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  KV_TRY(s.bind_text(1, m.proposition_id));
  KV_TRY(s.bind_text(2, m.regime));
  KV_TRY(s.bind_double(3, m.snapshot_ts));
  const std::optional<double> comps[] = {
      m.support_mass,         m.attack_mass,        m.source_diversity,
      m.effective_independence, m.temporal_coherence, m.transportability,
      m.mutability,           m.load_bearingness,   m.modality_consilience,
      m.self_gen_local,       m.self_gen_ancestral, m.contamination_risk,
      m.novelty_isolation};
  // The 13 components fill parameters 4 to 16, so the array order has to match the columns.
  int idx = 4;
  for (const auto& c : comps) KV_TRY(s.bind_double(idx++, c));
  KV_TRY(s.bind_text(17, write_tier));
  KV_TRY(s.bind_text(18, read_tier));
  KV_TRY(s.bind_text(19, bg_tier));
  KV_TRY(s.bind_int64(20, m.formula_version));
  KV_TRY(s.bind_text(21, m.content_hash));
  KV_TRY(s.bind_int64(22, m.live_claim_count));
  KV_TRY(s.bind_text(23, m.state_status));
  KV_TRY(s.bind_int64(24, m.computed_at));
  return s.run();
}

Result<MobilityState> compute_write_tier_mobility_conn(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime) {
  KV_ASSIGN_OR_RETURN(std::vector<ClaimRow> claims,
                      fetch_claims_for_mobility(conn, proposition_id, regime));
  const std::string hash = content_hash(claims);
  KV_ASSIGN_OR_RETURN(std::optional<MobilityState> stored,
                      read_latest_state(conn, proposition_id, regime));
  // All three must hold. A row written with an older formula or marked other than fresh is
  // computed again even if the claims have not changed. On a match the stored row is returned with
  // its original times, and nothing is written.
  if (stored && stored->formula_version == kMobilityFormulaVersion &&
      stored->content_hash == hash && stored->state_status == kStateFresh) {
    return std::move(*stored);
  }
  std::vector<const ClaimRow*> support;
  std::vector<const ClaimRow*> attack;
  split_polarity(claims, support, attack);
  MobilityState m;
  m.proposition_id = std::string(proposition_id);
  m.regime = std::string(regime);
  m.support_mass = accumulate_mass(support);
  m.attack_mass = accumulate_mass(attack);
  // These components are optional, so they are set to 0 here; without support they would otherwise
  // stay unset, as if never computed.
  m.modality_consilience = 0.0;
  m.self_gen_local = 0.0;
  // Also keeps the division by the number of supporters away from zero.
  if (!support.empty()) {
    std::set<std::string_view> modalities;
    std::size_t self_gen = 0;
    for (const ClaimRow* c : support) {
      modalities.insert(c->modality_signal);
      self_gen += c->self_generated ? 1 : 0;
    }
    // Only supporting claims count. Three distinct signals give 3 / 6 = 0.5; more than six would
    // exceed the scale and are capped at 1.
    m.modality_consilience = std::min(static_cast<double>(modalities.size()) / kModalityCount, 1.0);
    m.self_gen_local = static_cast<double>(self_gen) / static_cast<double>(support.size());
  }
  // A new snapshot time makes the write below add a row beside the outdated one.
  m.snapshot_ts = now_secs();
  m.computed_at = static_cast<std::int64_t>(now_secs());
  for (std::string_view name : kWriteTierComponents) m.tier_write_components.emplace_back(name);
  m.formula_version = kMobilityFormulaVersion;
  m.content_hash = hash;
  m.live_claim_count = static_cast<std::int64_t>(claims.size());
  m.state_status = std::string(kStateFresh);
  // A failed write fails the whole call, so a returned state is one that was written.
  KV_TRY(upsert_mobility_state_inner(conn, m));
  return m;
}

Result<std::optional<ContestState>> read_contest_state(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime) {
  // No ordering is needed, since the upsert keeps a single row per proposition and regime.
  const std::string sql = "SELECT " + std::string(kContestColumns) +
                          " FROM contest_state WHERE proposition_id = ?1 AND regime = ?2";
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  KV_TRY(s.bind_text(1, proposition_id));
  KV_TRY(s.bind_text(2, regime));
  KV_ASSIGN_OR_RETURN(bool has_row, s.step());
  if (!has_row) return std::optional<ContestState>();
  return std::optional<ContestState>(row_to_contest_state(s));
}

// Works on the claims alone, without database or clock. Proposition, regime, version, hash, claim
// count, status and time are left for the caller to fill in.
ContestState derive_contest_state(const std::vector<ClaimRow>& claims) {
  ContestState st;
  std::vector<const ClaimRow*> support;
  std::vector<const ClaimRow*> attack;
  split_polarity(claims, support, attack);
  // Each side is discounted separately, so a source shared by a supporter and an attacker lowers
  // neither mass; pair_counts reports that case instead.
  const std::vector<double> so = compute_omegas(support);
  const std::vector<double> ao = compute_omegas(attack);
  for (std::size_t i = 0; i < support.size(); ++i) {
    st.support_mass += so[i] * support[i]->weight;
    // The sum of the factors acts as a number of independent claims: three unrelated ones give 3,
    // two at the 0.4 floor give 0.8.
    st.support_effective_independence += so[i];
  }
  for (std::size_t i = 0; i < attack.size(); ++i) {
    st.attack_mass += ao[i] * attack[i]->weight;
    st.attack_effective_independence += ao[i];
  }
  st.support_distinct_source_count = distinct_source_count(support);
  st.attack_distinct_source_count = distinct_source_count(attack);
  // With one side empty there are no pairs, and the pair counters keep their initial values.
  if (!support.empty() && !attack.empty()) pair_counts(support, attack, st);
  std::set<std::string_view> namespaces;
  for (const ClaimRow& c : claims) namespaces.insert(c.ns);
  // A single namespace is the normal case and is not reported, so this count is never set to 1.
  // Claims on neither side contribute their namespace too.
  if (namespaces.size() >= 2) {
    st.referent_schema_heterogeneity_count = static_cast<std::int64_t>(namespaces.size());
  }
  // Two claims of weight 3 at factor 0.4 have mass 2.4 and independence 0.8, which raises the
  // flag. While no weight exceeds 1 the mass cannot exceed the independence, so the flag stays
  // down.
  if (st.support_mass > kDuplicationMass &&
      st.support_effective_independence < kDuplicationIndependence) {
    st.heuristic_flags |= kFlagDuplicationRisk;
  }
  if (st.same_source_opposite_polarity_count > 0) st.heuristic_flags |= kFlagSameSourceConflict;
  if (st.referent_schema_heterogeneity_count > 0) st.heuristic_flags |= kFlagReferentHeterogeneity;
  if (st.same_artifact_extractor_polarity_conflict_count > 0) {
    st.heuristic_flags |= kFlagSameArtifactExtractorConflict;
  }
  // Set by overlapping validity intervals alone; the current time is not consulted, so an overlap
  // in the past counts as well.
  if (st.temporal_overlap_conflict_count > 0) st.heuristic_flags |= kFlagPresentTenseConflict;
  return st;
}

Result<ContestState> compute_contest_state_conn(db::Connection& conn,
                                                std::string_view proposition_id,
                                                std::string_view regime) {
  KV_ASSIGN_OR_RETURN(std::vector<ClaimRow> claims,
                      fetch_claims_for_mobility(conn, proposition_id, regime));
  const std::string hash = contest_content_hash(claims);
  KV_ASSIGN_OR_RETURN(std::optional<ContestState> stored,
                      read_contest_state(conn, proposition_id, regime));
  // Returning here also skips the filing below, so unchanged claims do not file anything again.
  if (stored && stored->derivation_version == kContestDerivationVersion &&
      stored->content_hash == hash && stored->state_status == kStateFresh) {
    return std::move(*stored);
  }
  // Taken from the old row before it is replaced, whatever its version or status. Without a row,
  // every flag counts as new.
  const std::int64_t previous_flags = stored ? stored->heuristic_flags : 0;
  ContestState st = derive_contest_state(claims);
  st.proposition_id = std::string(proposition_id);
  st.regime = std::string(regime);
  st.derivation_version = kContestDerivationVersion;
  st.content_hash = hash;
  st.live_claim_count = static_cast<std::int64_t>(claims.size());
  st.state_status = std::string(kStateFresh);
  st.computed_at = static_cast<std::int64_t>(now_secs());
  KV_TRY(write_contest_state(conn, st));
  // Keeps the bits that are set now and were not before: with 01 stored and 11 computed, only 10
  // remains. A flag that persists does not trigger again, but one that was cleared and returns
  // does.
  const std::int64_t raised = st.heuristic_flags & ~previous_flags;
  if (raised & kFlagSameSourceConflict) {
    KV_TRY(auto_file_adversarial_for_proposition(conn, proposition_id));
  }
  // If both flags rise together, the call above has already filed for these moves, and the lookup
  // for existing records is what keeps this one from adding duplicates.
  if (raised & kFlagSameArtifactExtractorConflict) {
    KV_TRY(auto_file_adversarial_for_proposition(conn, proposition_id));
  }
  return st;
}

Status auto_file_adversarial_for_proposition(db::Connection& conn,
                                             std::string_view proposition_id) {
  // Read once, so all records of one call carry the same time.
  const double now = now_secs();
  std::vector<std::string> moves;
  {
    // Selects moves that output a claim of this proposition. Neither regime nor tombstones are
    // filtered, so moves behind retracted claims are included. DISTINCT keeps a move with several
    // such claims from being handled twice.
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("SELECT DISTINCT moe.move_id FROM move_output_edge moe "
                                            "INNER JOIN claims c ON moe.claim_id = c.claim_id "
                                            "WHERE c.proposition_id = ?1"));
    KV_TRY(s.bind_text(1, proposition_id));
    // The ids are collected first and the statement goes out of scope before the inserts start, so
    // no read cursor is open while rows are written.
    while (true) {
      KV_ASSIGN_OR_RETURN(bool has_row, s.step());
      if (!has_row) break;
      moves.push_back(s.column_text(0));
    }
  }
  for (const std::string& move : moves) {
    // A move is skipped if it has a record discovered through "contradiction", whatever that
    // record's status. Records found in other ways do not block a new one.
    bool filed = false;
    if (auto check = conn.prepare_cached(
            "SELECT 1 FROM move_adversarial_instance WHERE move_id = ?1 AND discovered_via = ?2 "
            "LIMIT 1");
        check.ok() && check->bind_text(1, move).ok() && check->bind_text(2, "contradiction").ok()) {
      auto row = check->step();
      filed = row.ok() && *row;
    }
    if (filed) continue;
    KV_ASSIGN_OR_RETURN(db::Statement ins,
                        conn.prepare_cached("INSERT INTO move_adversarial_instance (instance_id, "
                                            "move_id, status, discovered_via, traced_root_cause, "
                                            "discovered_at, created_at) VALUES (?1, ?2, "
                                            "'candidate', 'contradiction', ?3, ?4, ?4)"));
    KV_TRY(ins.bind_text(1, new_id()));
    KV_TRY(ins.bind_text(2, move));
    KV_TRY(ins.bind_text(3, "auto-generated: proposition " + std::string(proposition_id) +
                                " contest flag transitioned for move " + move));
    // Parameter 4 appears twice in the statement, so discovery and creation get the same time from
    // one bind.
    KV_TRY(ins.bind_double(4, now));
    KV_TRY(ins.run());
  }
  return Status();
}

}  // namespace korvane::graph
