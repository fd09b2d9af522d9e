// The redundancy detector (near-duplicates, shared-entity and substitution
// pairs among the newest memories) and the gossip detector (categories ready
// for more members). See engine/cognition/triggers.h.

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/cognition/cognition_format.h"
#include "engine/cognition/triggers.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/substitution.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "vector/similarity.h"

namespace korvane::cognition {
namespace {

// Compares the newest active memories pair by pair and turns close pairs into triggers, and
// separately turns vocabulary categories with enough confirmed members into expansion triggers.
// Pair checking loads one working set up front, then walks it twice: very similar pairs become a
// possible conflict or a redundancy, moderately similar ones matter only when a known substitution
// explains their difference. Entity names and substitution members are looked up per pair under
// short connection guards, because filing a conflict needs the connection free. Both detectors
// return triggers without persisting them; a substitution conflict is the one thing written here,
// and only on request.
constexpr double kHighSimilarity = 0.85;
// Upper bound of the shared-entity branch. At 0.90 a pair with a common entity is reported as a
// possible contradiction; at 0.99 the same pair goes on to the substitution and redundancy
// branches.
constexpr double kNearIdentical = 0.98;
constexpr double kSubstitutionFloor = 0.65;
constexpr std::size_t kMaxRedundancyTriggers = 5;
// Seven days in seconds: 7 * 86400 = 604800.
constexpr double kGossipWindowSecs = 604800.0;
constexpr double kGossipUrgency = 0.3;
constexpr std::string_view kCloudProviders = "cloud_providers";

// An owned copy of one row, with the text opened and the vector decoded, so the pair loops need
// neither the statement nor the connection.
struct WorkingMemory {
  std::string rid;
  std::string text;
  std::vector<float> vector;
};

// The unary plus keeps SQLite off the status index, so it walks the
// created_at index from the newest row and stops after 30 instead of
// sorting every active memory (and reading its vector) on each pass.
Result<std::vector<WorkingMemory>> read_working_set(KorvaneDB& db) {
  std::vector<WorkingMemory> out;
  // Held until every row is decoded and released on return, before the pair loops take the
  // connection again. An error in any row fails the whole read, so no partial set is compared.
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached(
                          "SELECT rid, text, embedding, storage_tier FROM memories WHERE "
                          "+consolidation_status = 'active' AND embedding IS NOT NULL ORDER BY "
                          "created_at DESC LIMIT 30"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    WorkingMemory m;
    KV_ASSIGN_OR_RETURN(m.rid, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::string stored, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(m.text, lifecycle::open_text(db, stored));
    KV_ASSIGN_OR_RETURN(ByteView blob, vector_blob_column(s, 2));
    KV_ASSIGN_OR_RETURN(std::optional<std::string> tier, db::strict_opt_text(s, 3));
    // The order matters: the blob is unsealed first, and the plain bytes are then decoded in the
    // form that belongs to the row's storage tier. The result is an owned vector, so nothing
    // refers to the column once the loop steps on.
    KV_ASSIGN_OR_RETURN(Bytes plain, unseal_vector_blob(blob, db.encryption()));
    KV_ASSIGN_OR_RETURN(m.vector, decode_vector_bytes(plain, stored_vector_form_for_tier(tier)));
    out.push_back(std::move(m));
  }
  return out;
}

// Takes a connection instead of the database so that the caller can read both names lists of a
// pair under one guard. The query sorts nothing, so callers must not rely on the order.
Result<std::vector<std::string>> entity_names(db::Connection& conn, std::string_view rid) {
  std::vector<std::string> names;
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(
                                           "SELECT entity_name FROM memory_entities WHERE "
                                           "memory_rid = ?1"));
  KV_TRY(s.bind_text(1, rid));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(s, 0));
    names.push_back(std::move(name));
  }
  return names;
}

// Whole percent without the sign, which the callers add: 0.9 gives "90".
std::string percent(double sim) { return fixed(sim * 100.0, 0); }

// Fields shared by the triggers of both passes. JSON has no NaN or infinity, so a similarity that
// is not finite is stored as null.
nlohmann::json base_context(const WorkingMemory& a, const WorkingMemory& b, double sim) {
  return {{"text_a", a.text},
          {"text_b", b.text},
          {"snippet_a", snippet_for_trigger(a.text)},
          {"snippet_b", snippet_for_trigger(b.text)},
          {"similarity", std::isfinite(sim) ? nlohmann::json(sim) : nlohmann::json(nullptr)},
          {"rid_a", a.rid},
          {"rid_b", b.rid}};
}

// The similarity doubles as the urgency, so closer pairs rank higher. The working set is newest
// first and the loops keep i < j, so `a` is never older than `b` and source_rids lists it first.
Trigger pair_trigger(const WorkingMemory& a, const WorkingMemory& b, double sim,
                     std::string type, std::string action, std::string reason,
                     nlohmann::json context) {
  Trigger t;
  t.trigger_type = std::move(type);
  t.reason = std::move(reason);
  t.urgency = sim;
  t.source_rids = {a.rid, b.rid};
  t.suggested_action = std::move(action);
  t.context = std::move(context);
  return t;
}

// The substitution trigger of a pair, filing its conflict when asked to.
// The write connection is free here: the conflict store takes it itself.
std::optional<Trigger> substitution_trigger(KorvaneDB& db, const WorkingMemory& a,
                                            const WorkingMemory& b, double sim,
                                            bool file_conflicts) {
  // Declared outside the block so that the hit outlives the guard, which has to end before the
  // conflict store is called.
  std::optional<SubstitutionHit> hit;
  {
    ConnGuard guard = db.conn();
    hit = check_substitution_category_pair(*guard, a.text, b.text);
  }
  if (!hit) return std::nullopt;
  // One text serves both the filed conflict and the trigger. token_a comes from a.text and token_b
  // from b.text, so the tokens line up with rid_a and rid_b.
  const std::string reason = hit->category + " substitution: '" + hit->token_a + "' vs '" +
                             hit->token_b + "' (similarity=" + percent(sim) +
                             "%, rid_a=" + a.rid + ", rid_b=" + b.rid + ")";
  if (file_conflicts) {
    const ConflictType type = hit->category == kCloudProviders ? ConflictType::kIdentityFact
                                                               : ConflictType::kPreference;
    // A pair the scans would not file (one memory supersedes the other, or
    // one is no longer active) is not filed here either: its warning would
    // ride on every recall of the current fact. A failure leaves the
    // conflict unfiled; the trigger still goes out.
    const Result<bool> eligible = conflict_pair_eligible(db, a.rid, b.rid);
    if (eligible.ok() && *eligible) {
      (void)create_conflict_if_new(db, type, a.rid, b.rid, std::nullopt, std::nullopt, reason);
    }
  }
  nlohmann::json context = base_context(a, b, sim);
  context["category"] = hit->category;
  context["token_a"] = hit->token_a;
  context["token_b"] = hit->token_b;
  return pair_trigger(a, b, sim, "potential_conflict", "review_conflict", reason,
                      std::move(context));
}

}  // namespace

// Looks only at the words each text has and the other lacks. "prefers coffee" against "prefers
// cocoa" leaves one word on each side, and the pair is a hit if both are members of one exclusive
// category. Database failures count as no hit, since the return type carries no error.
std::optional<SubstitutionHit> check_substitution_category_pair(db::Connection& conn,
                                                                std::string_view text_a,
                                                                std::string_view text_b) {
  const std::vector<std::string> a = word_set(text_a);
  const std::vector<std::string> b = word_set(text_b);
  std::vector<std::string> only_a, only_b;
  // set_difference needs both ranges sorted in the same order, so this depends on word_set
  // returning sorted words.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  // When one text merely adds words to the other, one side is empty and nothing was substituted.
  if (only_a.empty() || only_b.empty()) return std::nullopt;
  // The self-join demands that both tokens sit in the same category. Members must be active with a
  // confidence of at least 0.6, and the category must be active and exclusive; in other modes two
  // members may hold side by side.
  auto stmt = conn.prepare_cached(
      "SELECT c.name FROM substitution_members m1 JOIN substitution_members m2 ON "
      "m2.category_id = m1.category_id JOIN substitution_categories c ON c.id = m1.category_id "
      "WHERE m1.token_normalized = ?1 AND m2.token_normalized = ?2 AND m1.status = 'active' AND "
      "m2.status = 'active' AND m1.confidence >= 0.6 AND m2.confidence >= 0.6 AND c.status = "
      "'active' AND c.conflict_mode = 'exclusive' LIMIT 1");
  if (!stmt.ok()) return std::nullopt;
  db::Statement& s = *stmt;
  // Tries the cross product and stops at the first hit: 4 words against 5 cost at most 20 lookups.
  // A failed bind or step skips that combination only.
  for (const std::string& x : only_a) {
    for (const std::string& y : only_b) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      s.reset();
      if (!s.bind_text(1, x).ok() || !s.bind_text(2, y).ok()) continue;
      auto row = s.step();
      if (row.ok() && *row) return SubstitutionHit{s.column_text(0), x, y};
    }
  }
  return std::nullopt;
}

// With at most 30 memories a pass visits up to 30 * 29 / 2 = 435 pairs. The similarity ranges of
// the two passes do not overlap, so a pair yields at most one trigger.
Result<std::vector<Trigger>> check_redundancy(KorvaneDB& db, bool file_conflicts) {
  KV_ASSIGN_OR_RETURN(std::vector<WorkingMemory> set, read_working_set(db));
  std::vector<Trigger> out;
  // First pass: pairs above the high-similarity threshold.
  for (std::size_t i = 0; i < set.size(); ++i) {
    for (std::size_t j = i + 1; j < set.size(); ++j) {
      const WorkingMemory& a = set[i];
      const WorkingMemory& b = set[j];
      const double sim = cosine_similarity(a.vector, b.vector);
      // Written as a negation so that a NaN similarity is skipped too.
      if (!(sim > kHighSimilarity)) continue;
      std::vector<std::string> shared;
      {
        // Both lists are read under one guard, which ends with this block because
        // substitution_trigger takes the connection again.
        ConnGuard guard = db.conn();
        KV_ASSIGN_OR_RETURN(std::vector<std::string> names_a, entity_names(*guard, a.rid));
        KV_ASSIGN_OR_RETURN(std::vector<std::string> names_b, entity_names(*guard, b.rid));
        for (const std::string& n : names_a) {
          if (std::find(names_b.begin(), names_b.end(), n) != names_b.end()) shared.push_back(n);
        }
      }
      // Tested before the substitution check, so a pair caught here files no conflict even if its
      // words would match a category.
      if (!shared.empty() && sim < kNearIdentical) {
        std::string joined;
        for (std::size_t k = 0; k < shared.size(); ++k) joined += (k ? ", " : "") + shared[k];
        nlohmann::json context = base_context(a, b, sim);
        context["shared_entities"] = shared;
        out.push_back(pair_trigger(a, b, sim, "potential_conflict", "review_conflict",
                                   "Two memories about '" + joined + "' are " + percent(sim) +
                                       "% similar but may contradict each other (rid_a=" + a.rid +
                                       ", rid_b=" + b.rid + ")",
                                   std::move(context)));
        continue;
      }
      if (auto sub = substitution_trigger(db, a, b, sim, file_conflicts)) {
        out.push_back(std::move(*sub));
        continue;
      }
      // What remains has no substitution hit and either shares no entity or is at least 0.98
      // similar.
      out.push_back(pair_trigger(a, b, sim, "redundancy", "consolidate_or_forget",
                                 "Two memories are " + percent(sim) +
                                     "% similar and may be redundant (rid_a=" + a.rid +
                                     ", rid_b=" + b.rid + "): '" + snippet_for_trigger(a.text) +
                                     "' vs '" + snippet_for_trigger(b.text) + "'",
                                 base_context(a, b, sim)));
    }
  }
  // Second pass: alike but not near-duplicates, only substitution pairs.
  for (std::size_t i = 0; i < set.size(); ++i) {
    for (std::size_t j = i + 1; j < set.size(); ++j) {
      const double sim = cosine_similarity(set[i].vector, set[j].vector);
      // A similarity of exactly 0.85 belongs here, since the first pass takes only larger values.
      if (!(sim > kSubstitutionFloor && sim <= kHighSimilarity)) continue;
      if (auto sub = substitution_trigger(db, set[i], set[j], sim, file_conflicts)) {
        out.push_back(std::move(*sub));
      }
    }
  }
  // Cuts from the end, so first-pass findings win over second-pass ones: of 4 and 3, all 4 and one
  // of the 3 remain. Conflicts already filed for dropped triggers stay filed.
  if (out.size() > kMaxRedundancyTriggers) out.resize(kMaxRedundancyTriggers);
  return out;
}

Result<std::vector<Trigger>> check_gossip_triggers(KorvaneDB& db) {
  struct Row {
    std::string id, name, members;
  };
  std::vector<Row> rows;
  std::vector<Trigger> out;
  // Held until the function returns, so the caller must not hold it.
  ConnGuard guard = db.conn();
  {
    // Needs three confirmed members, at least one of them not a seed: three seeds do not qualify,
    // two seeds and one user-confirmed member do. The rows are copied out so that this statement
    // is finished before the log lookups start.
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached(
            "SELECT c.id, c.name, COUNT(*) AS confirmed_count, GROUP_CONCAT(m.token_display, ', ') "
            "AS member_list FROM substitution_categories c JOIN substitution_members m ON "
            "m.category_id = c.id WHERE c.status IN ('active', 'provisional') AND m.status = "
            "'active' AND m.source IN ('seed', 'user_confirmed') GROUP BY c.id HAVING "
            "confirmed_count >= 3 AND SUM(CASE WHEN m.source != 'seed' THEN 1 ELSE 0 END) >= 1"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      Row r;
      KV_ASSIGN_OR_RETURN(r.id, db::strict_text(s, 0));
      KV_ASSIGN_OR_RETURN(r.name, db::strict_text(s, 1));
      KV_ASSIGN_OR_RETURN(r.members, db::strict_text(s, 3));
      rows.push_back(std::move(r));
    }
  }
  for (const Row& r : rows) {
    {
      auto s = guard->prepare_cached("SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = "
                                     "?1 AND created_at > ?2");
      // The category is skipped only if every call succeeds and a row from the window exists. A
      // failed lookup therefore lets the trigger through.
      if (s.ok() && s->bind_text(1, "gossip_" + r.name).ok() &&
          s->bind_double(2, now_secs() - kGossipWindowSecs).ok() && s->step_row().ok() &&
          s->column_int64(0) != 0) {
        continue;
      }
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Undoes the GROUP_CONCAT: "a, b, c" is cut at offsets 0, 3 and 6 into three pieces, the last
    // one running to the end of the string.
    while (true) {
      const std::size_t at = r.members.find(", ", start);
      pieces.push_back(r.members.substr(start, at == std::string::npos ? std::string::npos
                                                                       : at - start));
      if (at == std::string::npos) break;
      start = at + 2;
    }
    Trigger t;
    t.trigger_type = "gossip_expand_category";
    t.reason = "Category '" + r.name + "' has " + std::to_string(pieces.size()) +
               " confirmed members and is ready for vocabulary expansion";
    t.urgency = kGossipUrgency;
    t.suggested_action = "Ask LLM to suggest additional members for the '" + r.name + "' category";
    t.context = {{"category_id", r.id}, {"category_name", r.name}, {"confirmed_members", pieces}};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace korvane::cognition
