// The recall views of KorvaneDB: `entity_profile` and `relationship_depth`
// (one entity of the knowledge graph), `stale` and `upcoming` (memories to
// bring back to the user's attention), `extract_standing_instructions` and
// `recall_facets` (standing instructions), `recall_as_of` (recall as the
// store stood at a past time) and `knowledge_gaps` (queries asked often and
// answered poorly). Each converts its arguments, makes the closed check,
// calls one engine view and converts the result.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/views/views.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// The four temporal views publish their text signature as their whole help.
const Signature kEntityProfile("KorvaneDB", "entity_profile",
                               {{"entity"}, {"days", "90.0"}, {"namespace", "None"}},
                               "");
// An entry without a default, such as entity, marks a required argument. There is no days argument
// here, unlike in entity_profile, so a caller cannot choose a time window.
const Signature kRelationshipDepth("KorvaneDB", "relationship_depth",
                                   {{"entity"}, {"namespace", "None"}},
                                   "");
// This table and the next declare the same three arguments, because time_view reads both by the
// same names. They differ only in the default for days, 30 against 7. An argument renamed or added
// in one has to change in the other and in time_view.
const Signature kStale("KorvaneDB", "stale",
                       {{"days", "30.0"}, {"limit", "50"}, {"namespace", "None"}},
                       "");
const Signature kUpcoming("KorvaneDB", "upcoming",
                          {{"days", "7.0"}, {"limit", "50"}, {"namespace", "None"}},
                          "");
// Here dry_run defaults to False, so a plain call writes, the reverse of the upkeep passes. The
// default namespace carries its own quotes because defaults are Python source text: without them
// it would read as a variable called default.
const Signature kExtractStanding("KorvaneDB", "extract_standing_instructions",
                                 {{"namespace", "\"default\""}, {"dry_run", "False"}},
                                 "Finds standing instructions (\"Always ...\") in the "
                                 "namespace's active memories whose source is \"user\" and "
                                 "writes each new one as a synthesis; "
                                 "a dry run only counts. Returns the audit.");
const Signature kRecallFacets("KorvaneDB", "recall_facets",
                              {{"namespace", "\"default\""}, {"limit", "8"}},
                              "The namespace's standing instructions, each once, in the order "
                              "they were first stated, at most `limit` of them, with the number "
                              "left out.");
const Signature kKnowledgeGaps("KorvaneDB", "knowledge_gaps",
                               {{"min_count", "3"},
                                {"max_avg_top_score", "0.4"},
                                {"limit", "20"},
                                {"namespace", "None"}},
                               "Queries asked at least `min_count` times whose mean best score "
                               "is at most `max_avg_top_score`, most asked first. None reads "
                               "recalls made without a namespace. An encrypted store keeps no "
                               "query texts, so its list is empty.");
// The query and its embedding both default to None, so the signature alone accepts a call with
// neither. That case is refused later, in resolve_query_vector.
const Signature kRecallAsOf("KorvaneDB", "recall_as_of",
                            {{"as_of"},
                             {"query", "None"},
                             {"query_embedding", "None"},
                             {"top_k", "10"},
                             {"namespace", "None"},
                             {"memory_type", "None"}},
                            "Recall as the store stood at `as_of` (Unix seconds): later records "
                            "and supersessions are left out and later corrections rolled back; "
                            "ranking is today's.");

// Counts beyond SQLite's signed range mean "no bound" there as well.
std::int64_t clamp_signed(std::uint64_t n) {
  // The largest signed value, 9223372036854775807, is held as unsigned so that the comparison
  // below is between two unsigned numbers.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A count of 20 passes unchanged, and 2^63 becomes 2^63 - 1. Without the clamp, 2^64 - 1 would
  // turn into -1. As a minimum count, -1 would let every query through, where a huge minimum
  // should let none through.
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// Builds the nested list of domains first, then the dict around it. Returns a new reference, or
// nullptr with the Python error pending.
PyObject* entity_profile_to_dict(const EntityProfile& p) {
  // Ref owns the list until it is handed on, so each early return below frees it along with
  // whatever was already appended.
  Ref domains(PyList_New(0));
  if (!domains) return nullptr;
  for (const DomainCount& d : p.domains) {
    // PyList_Append takes a reference of its own. The one held by item is dropped at the end of
    // each turn, which leaves the list as the only owner of the dict.
    Ref item(DictBuilder().str("domain", d.domain).i64("count", d.count).done());
    if (!item || PyList_Append(domains.get(), item.get()) != 0) return nullptr;
  }
  // The call to release() gives the list away, so set must take over that reference. Passing
  // domains.get() instead would leave two owners for one reference.
  return DictBuilder()
      .str("entity", p.entity)
      .str("entity_type", p.entity_type)
      .i64("mention_count", p.mention_count)
      .i64("session_count", p.session_count)
      .set("domains", domains.release())
      .f64("avg_valence", p.avg_valence)
      .f64("valence_trend", p.valence_trend)
      .opt_str("dominant_emotion", p.dominant_emotion)
      .f64("interaction_frequency", p.interaction_frequency)
      .f64("last_mentioned_at", p.last_mentioned_at)
      .f64("first_seen", p.first_seen)
      .f64("window_days", p.window_days)
      .done();
}

// Every value is copied into Python objects, the two string vectors as new lists, so the dict
// stays valid after the engine's result is gone.
PyObject* relationship_depth_to_dict(const RelationshipDepth& d) {
  return DictBuilder()
      .str("entity", d.entity)
      .str("entity_type", d.entity_type)
      .i64("sessions_together", d.sessions_together)
      .i64("memories_mentioning", d.memories_mentioning)
      .f64("avg_valence", d.avg_valence)
      .set("domains_spanning", from_string_vec(d.domains_spanning))
      .set("relationship_types", from_string_vec(d.relationship_types))
      .i64("connection_count", d.connection_count)
      .f64("depth_score", d.depth_score)
      .f64("first_seen", d.first_seen)
      .f64("last_seen", d.last_seen)
      .f64("interaction_frequency", d.interaction_frequency)
      .done();
}

// Takes one gap and returns a new dict, which is the shape to_py_list needs to call it once for
// each element.
PyObject* knowledge_gap_to_dict(const KnowledgeGap& g) {
  return DictBuilder()
      .str("query", g.query)
      .u64("count", g.count)
      .f64("avg_top_score", g.avg_top_score)
      .f64("avg_results", g.avg_results)
      .f64("last_seen", g.last_seen)
      .done();
}

PyObject* py_entity_profile(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  double days = 0.0;
  std::optional<std::string> ns;
  // Conversion stops at the first argument that fails, in the order entity, days, namespace, so
  // its error is the one that the caller sees.
  const bool converted =
      args.get("entity", entity) && args.get("days", days) && args.get("namespace", ns);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto profile = db->entity_profile(entity, days, ns);
    if (!profile.ok()) return raise_error(profile.error());
    // The dict is built inside the body, while the profile that it reads from is still alive.
    return entity_profile_to_dict(*profile);
  });
}

PyObject* py_relationship_depth(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  std::optional<std::string> ns;
  const bool converted = args.get("entity", entity) && args.get("namespace", ns);
  // The conversion outcome is passed in and not tested here, so a failed conversion and a closed
  // store are both handled in with_engine, the same way for each view.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto depth = db->relationship_depth(entity, ns);
    if (!depth.ok()) return raise_error(depth.error());
    return relationship_depth_to_dict(*depth);
  });
}

// The shared frame of `stale` and `upcoming`.
template <typename View>
PyObject* time_view(PyKorvaneDB* self, const Args& args, View view) {
  // These starting values are only placeholders; the defaults that differ between the two views
  // stand in their signatures.
  double days = 0.0;
  std::uint64_t limit = 0;
  std::optional<std::string> ns;
  const bool converted =
      args.get("days", days) && args.get("limit", limit) && args.get("namespace", ns);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The view arrives as a pointer to a member function. The parentheses are needed because a
    // call binds more tightly than ->*. A view passed in here has to accept days, limit and
    // namespace in this order and return a result holding memories that memories_to_list can
    // convert.
    auto memories = (db->*view)(days, limit, ns);
    if (!memories.ok()) return raise_error(memories.error());
    return memories_to_list(*memories);
  });
}

PyObject* py_stale(PyKorvaneDB* self, const Args& args) {
  // The type of the view is deduced from this pointer, so KorvaneDB::stale must stay a single
  // function. With a second overload the compiler could not tell which one is meant.
  return time_view(self, args, &KorvaneDB::stale);
}

PyObject* py_upcoming(PyKorvaneDB* self, const Args& args) {
  return time_view(self, args, &KorvaneDB::upcoming);
}

PyObject* py_extract_standing(PyKorvaneDB* self, const Args& args) {
  // The namespace is a plain string and not an optional, so this view has no way to pass on "no
  // namespace" to the engine. recall_facets works the same way.
  std::string ns;
  bool dry_run = false;
  const bool converted = args.get("namespace", ns) && args.get("dry_run", dry_run);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto audit = db->extract_standing_instructions(ns, dry_run);
    if (!audit.ok()) return raise_error(audit.error());
    // The keys of the returned dict come from the audit's own to_json, so a change to what Python
    // sees is made there and not in this function.
    return json_to_py(audit->to_json());
  });
}

PyObject* py_recall_facets(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  std::uint64_t limit = 0;
  const bool converted = args.get("namespace", ns) && args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto facets = db->recall_facets(ns, limit);
    if (!facets.ok()) return raise_error(facets.error());
    // As with the audit above, the engine's to_json decides the shape, including how the number
    // left out is reported.
    return json_to_py(facets->to_json());
  });
}

PyObject* py_knowledge_gaps(PyKorvaneDB* self, const Args& args) {
  std::uint64_t min_count = 0, limit = 0;
  double max_avg = 0.0;
  std::optional<std::string> ns;
  const bool converted = args.get("min_count", min_count) &&
                         args.get("max_avg_top_score", max_avg) && args.get("limit", limit) &&
                         args.get("namespace", ns);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The engine takes the namespace first, while the Python signature has it last. The two counts
    // are clamped because the engine takes them signed; the defaults 3 and 20 pass unchanged. The
    // score limit is a double and needs no clamp.
    auto gaps = db->knowledge_gaps(ns, clamp_signed(min_count), max_avg, clamp_signed(limit));
    if (!gaps.ok()) return raise_error(gaps.error());
    return to_py_list(*gaps, knowledge_gap_to_dict);
  });
}

// Runs in two stages, because turning a text query into a vector may call the host's embedder.
// Arguments and store are checked before that, and the store is checked again after it.
PyObject* py_recall_as_of(PyKorvaneDB* self, const Args& args) {
  double as_of = 0.0;
  std::optional<std::string> query, ns, memory_type;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0;
  const bool converted = args.get("as_of", as_of) && args.get("query", query) &&
                         args.get("query_embedding", vector) && args.get("top_k", top_k) &&
                         args.get("namespace", ns) && args.get("memory_type", memory_type);
  // Checked ahead of the embedder, so a bad argument or a closed store fails before any time is
  // spent on encoding the query.
  if (!converted_and_open(self, converted)) return nullptr;
  // On success vector holds the query's embedding, whether the caller supplied it or it was made
  // from the text. On failure the Python error is already set, so there is nothing to add here.
  if (!resolve_query_vector(self, query, vector, "Must provide either query or query_embedding")) {
    return nullptr;
  }
  // The host embedder may have closed the store while it ran.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // Reading *vector relies on the successful resolve above; on an empty optional it would be
    // undefined behaviour.
    auto results =
        db->recall_as_of(*vector, as_of, static_cast<std::size_t>(top_k), ns, memory_type);
    if (!results.ok()) return raise_error(results.error());
    return recall_results_to_list(*results);
  });
}

}  // namespace

// Gives the module the table of views, each signature paired with its handler. A new view needs
// its signature, its handler and an entry here; without the entry Python cannot see it.
std::vector<MethodEntry> views_methods() {
  return {
      method<kEntityProfile, py_entity_profile>(),
      method<kRelationshipDepth, py_relationship_depth>(),
      method<kStale, py_stale>(),
      method<kUpcoming, py_upcoming>(),
      method<kExtractStanding, py_extract_standing>(),
      method<kRecallFacets, py_recall_facets>(),
      method<kKnowledgeGaps, py_knowledge_gaps>(),
      method<kRecallAsOf, py_recall_as_of>(),
  };
}

}  // namespace korvane::py
