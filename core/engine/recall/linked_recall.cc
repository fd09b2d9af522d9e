// Recall that follows record links, and writes that link the new record.
// See linked_recall.h.

#include "engine/recall/linked_recall.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <unordered_set>
#include <utility>

#include "engine/engine.h"
#include "engine/sessions/links.h"
#include "engine/recall/recall.h"
#include "engine/write/record.h"

#include "base/statuses.h"

namespace korvane {
namespace {

// The weights of the built-in types; custom types carry half their parent.
constexpr double kStrongLinkWeight = 1.0;
constexpr double kWeakLinkWeight = 0.3;
constexpr double kDerivedLinkWeight = 0.6;
constexpr double kCustomLinkWeight = 0.5;

// A neighbour result: the stored record, scored only through its link.
RecallResult neighbour_result(Memory m, double score, std::string reason) {
  // The record comes in by value so its strings can be moved out. The link score fills the total,
  // the proximity score and its contribution alike, which keeps the breakdown in step with the
  // total.
  RecallResult r;
  r.rid = std::move(m.rid);
  r.type = std::move(m.type);
  r.text = std::move(m.text);
  r.created_at = m.created_at;
  r.importance = m.importance;
  r.valence = m.valence;
  r.metadata = std::move(m.metadata);
  r.namespace_ = std::move(m.namespace_);
  r.certainty = m.certainty;
  r.domain = std::move(m.domain);
  r.source = std::move(m.source);
  r.emotional_state = std::move(m.emotional_state);
  r.score = score;
  r.scores.importance = m.importance;
  r.scores.graph_proximity = score;
  r.scores.valence_multiplier = 1.0;
  r.scores.contributions.graph_proximity = score;
  r.why_retrieved.push_back(std::move(reason));
  return r;
}

// Halves the score of every result that has a selected successor.
Status demote_superseded(KorvaneDB& db, std::vector<RecallResult>& results) {
  const std::optional<LinkType> supersedes = LinkType::supersedes();
  for (RecallResult& r : results) {
    KV_ASSIGN_OR_RETURN(std::vector<LinkedRecord> successors,
                        db.linked_records(r.rid, LinkDirection::kInbound, supersedes));
    // One inbound supersedes link is enough, and the successor need not be among the results.
    // Several successors still halve the score once: 0.8 becomes 0.4 with one or with three.
    if (successors.empty()) continue;
    r.score *= kSupersededDemotion;
    r.why_retrieved.emplace_back(kDemotedReason);
  }
  return ok_status();
}

// One hop from every result, in recall order, within the neighbour budget.
Result<std::vector<RecallResult>> expand_neighbours(KorvaneDB& db,
                                                    const std::vector<RecallResult>& parents,
                                                    const std::optional<std::string>& ns) {
  std::unordered_set<std::string> seen;
  // Seeding the set with the parents keeps a result that another result links to from being added
  // a second time as a neighbour.
  for (const RecallResult& r : parents) seen.insert(r.rid);
  std::vector<RecallResult> neighbours;
  for (const RecallResult& parent : parents) {
    // Tested before the link lookup, so a spent budget costs no further store reads. Parents come
    // in recall order, not by their demoted scores, so early parents may use up the budget.
    if (neighbours.size() >= kLinkedNeighbourBudget) break;
    KV_ASSIGN_OR_RETURN(std::vector<LinkedRecord> links,
                        db.linked_records(parent.rid, LinkDirection::kOutbound, std::nullopt));
    for (LinkedRecord& link : links) {
      if (neighbours.size() >= kLinkedNeighbourBudget) break;
      // The first parent to reach a record wins. A later parent that would give it a higher score
      // changes neither its score nor its reason.
      if (seen.contains(link.rid)) continue;
      const LinkType type = LinkType::from_str_lenient(link.link_type);
      KV_ASSIGN_OR_RETURN(std::optional<Memory> m, db.get_untracked(link.rid));
      // A missing or inactive record is skipped without using budget. It is not put in `seen`
      // either, so another parent linking to it looks it up again; a lookup error, by contrast,
      // ends the whole call.
      if (!m || m->consolidation_status != kStatusActive) continue;
      if (ns && m->namespace_ != *ns) continue;
      // For example, a derived-from link of a parent scored 0.8 gives 0.6 x 0.8 x 0.25 = 0.12.
      const double s = link_type_weight(type) * parent.score * kLinkPropagation;
      seen.insert(link.rid);
      neighbours.push_back(
          neighbour_result(std::move(*m), s, linked_via_reason(link.link_type, parent.rid)));
    }
  }
  return neighbours;
}

}  // namespace

double link_type_weight(const LinkType& type) {
  switch (type.kind()) {
    case LinkType::Kind::kAdvances:
    case LinkType::Kind::kSupersedes:
    case LinkType::Kind::kSupports:
      return kStrongLinkWeight;
    case LinkType::Kind::kContradicts:
    case LinkType::Kind::kQuestions:
      return kWeakLinkWeight;
    case LinkType::Kind::kDerivedFrom:
      return kDerivedLinkWeight;
    case LinkType::Kind::kCustom:
      return kCustomLinkWeight;
  }
  // Reached only by a kind value outside the listed ones, which then weighs the same as a custom
  // type.
  return kCustomLinkWeight;
}

std::string linked_via_reason(std::string_view type_text, std::string_view parent_rid) {
  std::string out = "linked via ";
  out.append(type_text).append(" from ").append(parent_rid);
  return out;
}

void sort_by_score_desc(std::vector<RecallResult>& results) {
  // A plain `>` on doubles is no valid sort order once a NaN is present. In the total order a
  // positive NaN ranks above infinity and so comes first, and +0.0 comes before -0.0.
  std::stable_sort(results.begin(), results.end(),
                   [](const RecallResult& a, const RecallResult& b) {
                     return std::strong_order(a.score, b.score) > 0;
                   });
}

std::string_view LinkResult::result_word() const {
  switch (outcome) {
    case Outcome::kInserted:
      return "inserted";
    case Outcome::kAlreadyExists:
      return "already_exists";
    case Outcome::kFailed:
      return "failed";
  }
  return "failed";
}

Result<std::vector<RecallResult>> KorvaneDB::recall_with_links(const RecallArgs& args,
                                                               std::uint64_t expand_links) {
  // With expansion off there is no wider fetch, no demotion and no re-sort; the recall's own order
  // stands. Any other value of expand_links acts the same, since it is not read again.
  if (expand_links == 0) {
    KV_ASSIGN_OR_RETURN(std::vector<RecallResult> plain, recall(args));
    if (plain.size() > args.top_k) plain.resize(args.top_k);
    return plain;
  }
  RecallArgs wide = args;
  // Saturates, because a top_k within 50 of the maximum would wrap round to a tiny request. A
  // top_k of 10 asks for 60.
  wide.top_k = args.top_k > std::numeric_limits<std::size_t>::max() - kLinkedRecallExtraFetch
                   ? std::numeric_limits<std::size_t>::max()
                   : args.top_k + kLinkedRecallExtraFetch;
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> results, recall(wide));
  // Has to come before the expansion, which reads the parents' scores. A superseded parent at 0.8
  // drops to 0.4 first, so its strong link yields 1.0 x 0.4 x 0.25 = 0.1, not 0.2.
  KV_TRY(demote_superseded(*this, results));
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> neighbours,
                      expand_neighbours(*this, results, args.namespace_));
  for (RecallResult& n : neighbours) results.push_back(std::move(n));
  sort_by_score_desc(results);
  if (results.size() > args.top_k) results.resize(args.top_k);
  return results;
}

Result<std::string> KorvaneDB::record_with_links(const RecordRequest& request,
                                                 const std::vector<RecordLink>& links) {
  KV_ASSIGN_OR_RETURN(std::string rid, record(request));
  for (const RecordLink& l : links) {
    // A failing link returns its error in place of the rid; record_with_links_partial hands back
    // the rid along with the failures.
    KV_TRY(link(rid, l));
  }
  return rid;
}

Result<std::pair<std::string, std::vector<LinkResult>>> KorvaneDB::record_with_links_partial(
    const RecordRequest& request, const std::vector<RecordLink>& links) {
  KV_ASSIGN_OR_RETURN(std::string rid, record(request));
  std::vector<LinkResult> outcomes;
  outcomes.reserve(links.size());
  // Adds one outcome per requested link, in request order and with duplicates kept, so callers can
  // match them by position. Only a failed record() turns the whole call into an error.
  for (const RecordLink& l : links) {
    LinkResult out;
    out.target_rid = l.target_rid;
    out.link_type = l.link_type.as_str();
    // Uses link_core, whose LinkInsert tells a new link from one that was already there.
    Result<LinkInsert> made = link_core(rid, l);
    if (!made.ok()) {
      out.outcome = LinkResult::Outcome::kFailed;
      out.error = made.error().message();
    } else {
      out.outcome = made->inserted ? LinkResult::Outcome::kInserted
                                   : LinkResult::Outcome::kAlreadyExists;
    }
    outcomes.push_back(std::move(out));
  }
  return std::make_pair(std::move(rid), std::move(outcomes));
}

}  // namespace korvane
