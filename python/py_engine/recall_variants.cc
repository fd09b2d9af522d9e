// The recall variants of KorvaneDB and recall feedback: `recall_with_response`
// (results in their confidence envelope), `recall_refine` (a follow-up on a
// blend of the original and a refinement vector, without the rids already
// seen) and `recall_feedback` (one relevance judgement). Each converts its
// arguments, makes the closed check, then its own checks, embeds a text only
// when no vector was given, and calls one engine operation.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_response.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// The default of `original_rids` is a literal ellipsis, not a list, so it has to be read through
// get_rids_default_empty. `original_query_embedding` has no default: a refinement can be made from
// text, but the original vector cannot.
const Signature kRecallRefine("KorvaneDB", "recall_refine",
                              {{"original_query_embedding"},
                               {"refinement_text", "None"},
                               {"refinement_embedding", "None"},
                               {"original_rids", "..."},
                               {"top_k", "10"},
                               {"namespace", "None"},
                               {"domain", "None"},
                               {"source", "None"}},
                              "Follow-up recall: blends the original query vector with a "
                              "refinement (the vector given, else `refinement_text` embedded), "
                              "recalls through the response envelope without reinforcing "
                              "anything, and leaves out the rids in `original_rids`.");

// The parameters from `time_window` to `source` are the ones get_recall_filters reads by name;
// dropping or renaming one here has to be matched there, which also affects `recall`.
const Signature kRecallWithResponse("KorvaneDB", "recall_with_response",
                                    {{"query", "None"},
                                     {"query_embedding", "None"},
                                     {"top_k", "10"},
                                     {"time_window", "None"},
                                     {"memory_type", "None"},
                                     {"include_consolidated", "False"},
                                     {"expand_entities", "False"},
                                     {"skip_reinforce", "False"},
                                     {"namespace", "None"},
                                     {"domain", "None"},
                                     {"source", "None"}},
                                    "Recall wrapped in a response envelope: the results with a "
                                    "confidence and its reasons, what was searched, the retrieval "
                                    "limits, refinement hints when confidence is low, and "
                                    "coverage with up to two rids proposed for grading.");

// Only `rid` and `feedback` are required. The rest describes the retrieval being judged and may be
// left out piece by piece.
const Signature kRecallFeedback("KorvaneDB", "recall_feedback",
                                {{"rid"},
                                 {"feedback"},
                                 {"query_text", "None"},
                                 {"query_embedding", "None"},
                                 {"score_at_retrieval", "None"},
                                 {"rank_at_retrieval", "None"}},
                                "Stores a relevance judgement on a recalled memory; the exact "
                                "text \"irrelevant\" counts against the memory in learned "
                                "ranking, any other text for it.");

constexpr const char* kMissingRefinement =
    "Must provide either refinement_text or refinement_embedding";
constexpr const char* kIntOutOfRange = "out of range integral type conversion attempted";

// Shared ending of the two methods that answer with an envelope, so both return the same dict
// shape and raise engine errors in the same way.
PyObject* response_or_raise(Result<RecallResponse> response) {
  if (!response.ok()) return raise_error(response.error());
  return recall_response_to_dict(*response);
}

// A list of rids whose published default (`...`) stands for the empty list.
bool get_rids_default_empty(const Args& args, std::string_view name,
                            std::vector<std::string>& out) {
  // Clearing first makes the default case correct whatever the caller's vector held before.
  out.clear();
  // Compared by identity, which works because Python has a single Ellipsis object. A caller who
  // writes `...` explicitly gets the empty list as well; any other value, None included, goes
  // through the normal list conversion.
  if (args.raw(name) == Py_Ellipsis) return true;
  return args.get(name, out);
}

// An optional int within the 32-bit signed range.
bool get_opt_i32(const Args& args, std::string_view name, std::optional<std::int32_t>& out) {
  // Read as 64 bits first so that a value too big for the target is noticed instead of being cut
  // down by the cast: 2147483647 is accepted, 2147483648 raises OverflowError.
  std::optional<std::int64_t> wide;
  if (!args.get(name, wide)) return false;
  // None ends as an unset optional and counts as success; only a failed conversion or an
  // out-of-range number returns false.
  out.reset();
  if (!wide) return true;
  if (*wide < std::numeric_limits<std::int32_t>::min() ||
      *wide > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, kIntOutOfRange);
    return false;
  }
  out = static_cast<std::int32_t>(*wide);
  return true;
}

// Only the refinement may need embedding, since the original vector is required. The blending and
// the exclusion of the rids already seen happen inside the engine call; this function just hands
// over the parts.
PyObject* py_recall_refine(PyKorvaneDB* self, const Args& args) {
  std::vector<float> original;
  std::optional<std::string> refinement_text;
  std::optional<std::vector<float>> refinement;
  std::vector<std::string> original_rids;
  std::uint64_t top_k = 0;
  std::optional<std::string> ns, domain, source;
  const bool converted = args.get("original_query_embedding", original) &&
                         args.get("refinement_text", refinement_text) &&
                         args.get("refinement_embedding", refinement) &&
                         get_rids_default_empty(args, "original_rids", original_rids) &&
                         args.get("top_k", top_k) && args.get("namespace", ns) &&
                         args.get("domain", domain) && args.get("source", source);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The refinement takes the role of the query here: its vector wins over its text, and giving
    // neither raises a ValueError with the message above. After success `refinement` is set and
    // can be dereferenced.
    if (!resolve_query_vector(self, refinement_text, refinement, kMissingRefinement)) {
      return nullptr;
    }
    return response_or_raise(db->recall_refine(original, *refinement, original_rids,
                                               static_cast<std::size_t>(top_k), ns, domain,
                                               source));
  });
}

// Takes the same path as `recall` up to the engine call, but offers neither the score floor nor
// the snippets, so the envelope is converted just as the engine built it.
PyObject* py_recall_with_response(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0;
  RecallArgs ra;
  const bool converted = args.get("query", query) && args.get("query_embedding", vector) &&
                         args.get("top_k", top_k) && get_recall_filters(args, ra);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    if (!resolve_query_vector(self, query, vector)) return nullptr;
    ra.query_embedding = *vector;
    ra.top_k = static_cast<std::size_t>(top_k);
    // Moved only now because resolve_query_vector may still have needed the text. The text is
    // passed on even when the caller gave the vector.
    ra.query_text = std::move(query);
    return response_or_raise(db->recall_with_response(std::move(ra)));
  });
}

// Unlike the two recalls above, this embeds nothing: a `query_text` without a vector goes to the
// engine as text alone, and both may be absent. The feedback string is not checked here either; it
// is passed on as given.
PyObject* py_recall_feedback(PyKorvaneDB* self, const Args& args) {
  std::string rid, feedback;
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::optional<double> score;
  std::optional<std::int32_t> rank;
  const bool converted = args.get("rid", rid) && args.get("feedback", feedback) &&
                         args.get("query_text", query_text) &&
                         args.get("query_embedding", query_embedding) &&
                         args.get("score_at_retrieval", score) &&
                         get_opt_i32(args, "rank_at_retrieval", rank);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The span borrows the floats of `query_embedding` without copying. That vector belongs to the
    // enclosing function, so it outlives the engine call; moving it into a narrower scope would
    // leave the span dangling. No vector stays an unset optional, distinct from a span of length
    // zero.
    std::optional<std::span<const float>> vector;
    if (query_embedding) vector = std::span<const float>(*query_embedding);
    const Status st = db->recall_feedback(query_text, vector, rid, feedback, score, rank);
    if (!st.ok()) return raise_error(st.error());
    // The engine reports only success or failure here, so there is no value to return but None.
    Py_RETURN_NONE;
  });
}

}  // namespace

// A method defined above becomes reachable through this table only once it has its line here.
std::vector<MethodEntry> recall_variants_methods() {
  return {
      method<kRecallRefine, py_recall_refine>(),
      method<kRecallWithResponse, py_recall_with_response>(),
      method<kRecallFeedback, py_recall_feedback>(),
  };
}

}  // namespace korvane::py
