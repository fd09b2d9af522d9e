// The recall methods of KorvaneDB: `recall` (every filter, plus a relative
// score floor and text snippets applied here to the engine's list),
// `recall_text` (always embeds its query) and `query` (fills a RecallQuery).
// Each obtains a query vector (the caller's, or one embedded here), calls
// one engine recall and converts the results in the engine's order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_explain.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {

// Fills the eight filters that `recall` and `recall_with_response` share, looking each up by its
// Python name, so a method that calls this needs all eight names in its signature. The chain stops
// at the first failed conversion: the fields after it keep their defaults, and the false result
// tells the caller not to use `ra`. Filters that only `recall` offers, such as certainty_min and
// order, are read by py_recall itself.
bool get_recall_filters(const Args& args, RecallArgs& ra) {
  return args.get("time_window", ra.time_window) && args.get("memory_type", ra.memory_type) &&
         args.get("include_consolidated", ra.include_consolidated) &&
         args.get("expand_entities", ra.expand_entities) &&
         args.get("skip_reinforce", ra.skip_reinforce) && args.get("namespace", ra.namespace_) &&
         args.get("domain", ra.domain) && args.get("source", ra.source);
}

namespace {

// Both `query` and `query_embedding` default to None, so the signature alone cannot demand one of
// them; resolve_query_vector does that once the call runs. The names are looked up as strings in
// py_recall and get_recall_filters, so a rename has to be made there too.
const Signature kRecall("KorvaneDB", "recall",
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
                         {"source", "None"},
                         {"certainty_min", "None"},
                         {"order", "None"},
                         {"include_superseded", "False"},
                         {"snippets", "False"},
                         {"min_score_ratio", "None"},
                         {"event_after", "None"},
                         {"event_before", "None"}},
                        "Recall memories ranked for a query text or a query vector (the text is "
                        "embedded when no vector is given). Filters narrow the candidates; "
                        "`order` picks the result order (relevance, certainty, recency, "
                        "first_mention or chronological); `min_score_ratio` drops results scoring "
                        "below that share of the best; `snippets` cuts long texts to their "
                        "best-matching span. Unless `skip_reinforce`, each returned memory is "
                        "reinforced.");

// Unlike in kRecall, `query` has no default here, because this method has no vector argument that
// could take its place.
const Signature kRecallText("KorvaneDB", "recall_text",
                            {{"query"},
                             {"top_k", "10"},
                             kw_only("namespace", "None"),
                             kw_only("domain", "None"),
                             kw_only("source", "None"),
                             kw_only("skip_reinforce", "False"),
                             kw_only("explain", "False")},
                            "Recall memories for a query text (always embedded), with optional "
                            "namespace, domain and source filters. With `explain`, returns a dict "
                            "with the `results` and the `explain` report of the recall (lanes, "
                            "candidate pool, comparator and score algebra).");

// The vector argument is named `embedding` here but `query_embedding` in kRecall, which is why
// py_query passes its own message for the case where neither input is given.
const Signature kQuery("KorvaneDB", "query",
                       {{"query", "None"},
                        {"embedding", "None"},
                        {"top_k", "10"},
                        {"memory_type", "None"},
                        {"namespace", "None"},
                        {"time_window", "None"},
                        {"expand_entities", "False"},
                        {"include_consolidated", "False"},
                        {"skip_reinforce", "False"},
                        {"domain", "None"},
                        {"source", "None"}},
                       "Recall through a query record: a query text (embedded when no `embedding` "
                       "is given) and the common filters; the text is used for entity matching "
                       "only with `expand_entities`.");

constexpr const char* kMissingQueryOrEmbedding = "Must provide either query or embedding";
constexpr const char* kBadScoreRatio = "min_score_ratio must be in [0.0, 1.0]";
constexpr std::string_view kEllipsis = "\u2026";

// Removes the results below ratio × best score (and NaN scores), unless no
// result reaches that floor.
void apply_score_floor(std::vector<RecallResult>& results, double ratio) {
  // Nothing to compare, and no best score to derive a floor from.
  if (results.empty()) return;
  // Starting at minus infinity lets a list of purely negative scores still find its true best. NaN
  // scores are passed over so that they cannot become the best.
  double best = -std::numeric_limits<double>::infinity();
  for (const RecallResult& r : results) {
    if (!std::isnan(r.score) && r.score > best) best = r.score;
  }
  // With scores 0.8, 0.5 and 0.3 and a ratio of 0.5, the floor is 0.4 and only the 0.3 result
  // goes. With a negative best the floor can lie above it: a best of -2.0 and a ratio of 0.5 give
  // -1.0, which no result reaches.
  const double floor = ratio * best;
  const bool any_reaches = std::any_of(results.begin(), results.end(),
                                       [&](const RecallResult& r) { return r.score >= floor; });
  // Without this exit, a negative best or a list of nothing but NaN scores could empty the whole
  // result.
  if (!any_reaches) return;
  // The negated test is deliberate: NaN >= floor is false, so NaN scores are removed, whereas
  // `r.score < floor` would keep them. The remaining results stay in their order.
  std::erase_if(results, [&](const RecallResult& r) { return !(r.score >= floor); });
}

// True when cutting at byte `i` does not split a UTF-8 character. Continuation bytes have the form
// 10xxxxxx, so masking with 0xC0 gives 0x80 for them alone. In "é", stored as C3 A9, index 1 is
// not a boundary, while 0 and 2 are. The size test comes before the indexing, so text[i] is read
// only inside the text.
bool is_char_boundary(std::string_view text, std::size_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// Cuts each result's text to its best span, marking what was left out.
void apply_snippets(std::vector<RecallResult>& results) {
  for (RecallResult& r : results) {
    // A result without a span keeps its full text and gets no snippet note.
    if (!r.best_span) continue;
    const auto [start, end] = *r.best_span;
    const std::string_view text = r.text;
    // A span that is empty, reversed, past the end or inside a character leaves the text whole.
    // The range is tested first, so both offsets are known to lie within the text when the
    // boundaries are examined.
    if (start >= end || end > text.size() || !is_char_boundary(text, start) ||
        !is_char_boundary(text, end)) {
      continue;
    }
    // An ellipsis appears only on a side where text was cut. Span 100..180 of a 500-byte text
    // gives an ellipsis, 80 bytes and another ellipsis; a span starting at 0 has none in front.
    std::string snippet;
    if (start > 0) snippet += kEllipsis;
    snippet += text.substr(start, end - start);
    if (end < text.size()) snippet += kEllipsis;
    // The note keeps the offsets and the full length, which the shortened text no longer shows. It
    // is added even when the span covers the whole text.
    r.why_retrieved.push_back("snippet " + std::to_string(start) + ".." + std::to_string(end) +
                              " of " + std::to_string(text.size()) + " chars");
    // This has to come last: `text` is a view into r.text, so replacing the string earlier would
    // leave the view and the length in the note pointing at lost data.
    r.text = std::move(snippet);
  }
}

// Shared ending for the calls that need no work on the list between the engine and Python;
// py_recall handles its result itself because it may trim and cut it first.
PyObject* results_or_raise(Result<std::vector<RecallResult>> results) {
  if (!results.ok()) return raise_error(results.error());
  return recall_results_to_list(*results);
}

// Converts everything first and passes the outcome to with_engine, so the body runs with arguments
// already in place. The locals live in this function, outside the lambda, and so stay valid for
// the whole engine call.
PyObject* py_recall(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0;
  RecallArgs ra;
  bool snippets = false;
  std::optional<double> min_score_ratio;
  const bool converted = args.get("query", query) && args.get("query_embedding", vector) &&
                         args.get("top_k", top_k) && get_recall_filters(args, ra) &&
                         args.get("certainty_min", ra.certainty_min) &&
                         args.get("order", ra.order) &&
                         args.get("include_superseded", ra.include_superseded) &&
                         args.get("snippets", snippets) &&
                         args.get("min_score_ratio", min_score_ratio) &&
                         args.get("event_after", ra.event_after) &&
                         args.get("event_before", ra.event_before);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Checked before the recall runs, so a refused call leaves no
    // reinforcement, impressions or demand rows behind.
    if (min_score_ratio && !(*min_score_ratio >= 0.0 && *min_score_ratio <= 1.0)) {
      PyErr_SetString(PyExc_ValueError, kBadScoreRatio);
      return nullptr;
    }
    // On success `vector` is set, either by the caller or by embedding, so it can be dereferenced
    // below.
    if (!resolve_query_vector(self, query, vector)) return nullptr;
    ra.query_embedding = *vector;
    ra.top_k = static_cast<std::size_t>(top_k);
    // The text goes along even when the caller supplied the vector, so the engine sees both.
    ra.query_text = query;
    auto results = db->recall(ra);
    if (!results.ok()) return raise_error(results.error());
    // The floor works on the list the engine has already limited to top_k, and no further recall
    // fills the gaps, so fewer than top_k results may come back. It runs before the snippets so
    // that dropped results are not cut for nothing.
    if (min_score_ratio) apply_score_floor(*results, *min_score_ratio);
    if (snippets) apply_snippets(*results);
    return recall_results_to_list(*results);
  });
}

PyObject* py_recall_text(PyKorvaneDB* self, const Args& args) {
  std::string query;
  std::uint64_t top_k = 0;
  RecallArgs ra;
  bool explain = false;
  const bool converted = args.get("query", query) && args.get("top_k", top_k) &&
                         args.get("namespace", ra.namespace_) && args.get("domain", ra.domain) &&
                         args.get("source", ra.source) &&
                         args.get("skip_reinforce", ra.skip_reinforce) &&
                         args.get("explain", explain);
  // The query is embedded before it is moved into `ra`; after the move it must not be read again.
  // Both the plain and the explained recall then work from the same arguments.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    std::vector<float> vector;
    if (!embed_text(self, query, vector)) return nullptr;
    ra.query_embedding = vector;
    ra.top_k = static_cast<std::size_t>(top_k);
    ra.query_text = std::move(query);
    if (!explain) return results_or_raise(db->recall(ra));
    // The explained recall yields a pair: the results, converted as in the plain call, and the
    // report. The return type therefore depends on `explain`: a list without it, a dict with it.
    auto explained = db->recall_explained(ra);
    if (!explained.ok()) return raise_error(explained.error());
    return DictBuilder()
        .set("results", recall_results_to_list(explained->first))
        .set("explain", recall_explain_to_py(explained->second))
        .done();
  });
}

PyObject* py_query(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0;
  std::optional<std::string> memory_type, ns, domain, source;
  std::optional<std::pair<double, double>> time_window;
  bool expand_entities = false, include_consolidated = false, skip_reinforce = false;
  const bool converted = args.get("query", query) && args.get("embedding", vector) &&
                         args.get("top_k", top_k) && args.get("memory_type", memory_type) &&
                         args.get("namespace", ns) && args.get("time_window", time_window) &&
                         args.get("expand_entities", expand_entities) &&
                         args.get("include_consolidated", include_consolidated) &&
                         args.get("skip_reinforce", skip_reinforce) &&
                         args.get("domain", domain) && args.get("source", source);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The last argument replaces the default missing-query error with one naming this method's own
    // parameters.
    if (!resolve_query_vector(self, query, vector, kMissingQueryOrEmbedding)) return nullptr;
    // The vector can be moved out because nothing below reads it again. Each optional filter is
    // then applied only when given, so an omitted one leaves the default of RecallQuery in force.
    RecallQuery q(std::move(*vector), static_cast<std::size_t>(top_k));
    if (memory_type) q.memory_type(*memory_type);
    if (ns) q.namespace_(*ns);
    if (time_window) q.time_window = time_window;
    // The query text reaches the engine only with entity expansion.
    if (expand_entities) q.expand_entities(query ? *query : std::string());
    if (include_consolidated) q.include_consolidated = true;
    if (skip_reinforce) q.skip_reinforce = true;
    if (domain) q.domain(*domain);
    if (source) q.source(*source);
    return results_or_raise(db->query(std::move(q)));
  });
}

}  // namespace

// Leaves a usable vector in `vector` or returns false, after which callers return nullptr at once.
// A given vector wins and the text is then not embedded, even if both are present. A null
// `missing_message` selects the engine's own missing-query error, while any other value is raised
// as a ValueError with that text.
bool resolve_query_vector(PyKorvaneDB* self, const std::optional<std::string>& query,
                          std::optional<std::vector<float>>& vector,
                          const char* missing_message) {
  if (vector) return true;
  if (!query) {
    if (missing_message) {
      PyErr_SetString(PyExc_ValueError, missing_message);
    } else {
      raise_error(Error::missing_query());
    }
    return false;
  }
  // The optional has to hold a vector before embed_text can write into it. If embedding fails it
  // still holds one, so callers must go by the return value and not by whether `vector` is set.
  vector.emplace();
  return embed_text(self, *query, *vector);
}

// The signature and the function are template arguments, so a new method needs both as
// namespace-scope names as well as a line here.
std::vector<MethodEntry> recall_methods() {
  return {
      method<kRecall, py_recall>(),
      method<kRecallText, py_recall_text>(),
      method<kQuery, py_query>(),
  };
}

}  // namespace korvane::py
