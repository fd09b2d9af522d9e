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

const Signature kRecallRefine("KorvaneDB", "recall_refine",
                              {{"original_query_embedding"},
                               {"refinement_text", "None"},
                               {"refinement_embedding", "None"},
                               {"original_rids", "..."},
                               {"top_k", "10"},
                               {"namespace", "None"},
                               {"domain", "None"},
                               {"source", "None"}});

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
                                     {"source", "None"}});

const Signature kRecallFeedback("KorvaneDB", "recall_feedback",
                                {{"rid"},
                                 {"feedback"},
                                 {"query_text", "None"},
                                 {"query_embedding", "None"},
                                 {"score_at_retrieval", "None"},
                                 {"rank_at_retrieval", "None"}});

constexpr const char* kMissingRefinement =
    "Must provide either refinement_text or refinement_embedding";
constexpr const char* kIntOutOfRange = "out of range integral type conversion attempted";

PyObject* response_or_raise(Result<RecallResponse> response) {
  if (!response.ok()) return raise_error(response.error());
  return recall_response_to_dict(*response);
}

// A list of rids whose published default (`...`) stands for the empty list.
bool get_rids_default_empty(const Args& args, int i, std::vector<std::string>& out) {
  out.clear();
  if (args.raw(i) == Py_Ellipsis) return true;
  return args.get(i, out);
}

// An optional int within the 32-bit signed range.
bool get_opt_i32(const Args& args, int i, std::optional<std::int32_t>& out) {
  std::optional<std::int64_t> wide;
  if (!args.get(i, wide)) return false;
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

KV_PY_METHOD(PyKorvaneDB, py_recall_refine, kRecallRefine, Borrow::kShared)
static PyObject* py_recall_refine_impl(PyKorvaneDB* self, const Args& args) {
  std::vector<float> original;
  std::optional<std::string> refinement_text;
  std::optional<std::vector<float>> refinement;
  std::vector<std::string> original_rids;
  std::uint64_t top_k = 0;
  std::optional<std::string> ns, domain, source;
  if (!args.get(0, original) || !args.get(1, refinement_text) || !args.get(2, refinement) ||
      !get_rids_default_empty(args, 3, original_rids) || !args.get(4, top_k) ||
      !args.get(5, ns) || !args.get(6, domain) || !args.get(7, source)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  if (!resolve_query_vector(self, refinement_text, refinement, kMissingRefinement)) {
    return nullptr;
  }
  return response_or_raise(db->recall_refine(original, *refinement, original_rids,
                                             static_cast<std::size_t>(top_k), ns, domain,
                                             source));
}

KV_PY_METHOD(PyKorvaneDB, py_recall_with_response, kRecallWithResponse, Borrow::kShared)
static PyObject* py_recall_with_response_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0;
  RecallArgs ra;
  if (!args.get(0, query) || !args.get(1, vector) || !args.get(2, top_k) ||
      !args.get(3, ra.time_window) || !args.get(4, ra.memory_type) ||
      !args.get(5, ra.include_consolidated) || !args.get(6, ra.expand_entities) ||
      !args.get(7, ra.skip_reinforce) || !args.get(8, ra.namespace_) || !args.get(9, ra.domain) ||
      !args.get(10, ra.source)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  if (!resolve_query_vector(self, query, vector)) return nullptr;
  ra.query_embedding = *vector;
  ra.top_k = static_cast<std::size_t>(top_k);
  ra.query_text = std::move(query);
  return response_or_raise(db->recall_with_response(std::move(ra)));
}

KV_PY_METHOD(PyKorvaneDB, py_recall_feedback, kRecallFeedback, Borrow::kShared)
static PyObject* py_recall_feedback_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid, feedback;
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::optional<double> score;
  std::optional<std::int32_t> rank;
  if (!args.get(0, rid) || !args.get(1, feedback) || !args.get(2, query_text) ||
      !args.get(3, query_embedding) || !args.get(4, score) || !get_opt_i32(args, 5, rank)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  std::optional<std::span<const float>> vector;
  if (query_embedding) vector = std::span<const float>(*query_embedding);
  const Status st = db->recall_feedback(query_text, vector, rid, feedback, score, rank);
  if (!st.ok()) return raise_error(st.error());
  Py_RETURN_NONE;
}

}  // namespace

std::vector<MethodEntry> recall_variants_methods() {
  return {
      {&kRecallRefine, py_recall_refine,
       "Follow-up recall: blends the original query vector with a refinement (the vector "
       "given, else `refinement_text` embedded), recalls through the response envelope "
       "without reinforcing anything, and leaves out the rids in `original_rids`."},
      {&kRecallWithResponse, py_recall_with_response,
       "Recall wrapped in a response envelope: the results with a confidence and its "
       "reasons, what was searched, the retrieval limits, refinement hints when confidence "
       "is low, and coverage with up to two rids proposed for grading."},
      {&kRecallFeedback, py_recall_feedback,
       "Stores a relevance judgement on a recalled memory; the exact text \"irrelevant\" "
       "counts against the memory in learned ranking, any other text for it."},
  };
}

}  // namespace korvane::py
