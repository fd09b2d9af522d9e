// Link methods of KorvaneDB: adding and withdrawing record links, listing
// them, recording a memory together with its links, recall that follows
// links, and the one-shot conversion of legacy "supersedes" metadata.
//
// The link type is always read leniently (an unknown name is a custom type),
// so no link type text is ever refused here; what a link may connect is the
// engine's to decide.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/recall/linked_recall.h"
#include "engine/sessions/links.h"
#include "engine/recall/recall.h"
#include "engine/write/record.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

#include "base/debug_quoted.h"

namespace korvane::py {
namespace {

// Turns Python calls about record links into engine calls and the engine's answers into strings,
// bools, ints, lists, dicts or a tuple. The methods convert their arguments in one && chain, which
// stops at the first failure, and reach the engine only after the closed check. Methods that may
// need a vector run the embedder before their engine call and fetch the engine again afterwards,
// since the embedder can close the store. The two recording methods share
// `prepare_record_with_links`, which leaves them only the engine call and the conversion of its
// result. Failed engine results are raised through `raise_error`.
const Signature kLink("KorvaneDB", "link", {{"source_rid"}, {"target_rid"}, {"link_type"}},
                      "Link two records: `source_rid` relates to `target_rid` as `link_type` says "
                      "(advances, supersedes, contradicts, supports, questions, derived_from, or "
                      "any other name for a custom type). Returns the link id; linking the same "
                      "pair with the same type again returns the existing id, and a supersedes "
                      "link withdrawn by unlink() stays withdrawn.");
const Signature kUnlink("KorvaneDB", "unlink", {{"source_rid"}, {"target_rid"}, {"link_type"}},
                        "Withdraw one link. A supersedes link is retracted and the target's "
                        "successor chosen again; any other link is removed. Returns whether a "
                        "link changed.");
// The direction default is the text "both", which goes through the same parsing as a direction
// given by the caller. `link_type` defaults to None, meaning no filter by type.
const Signature kLinkedRecords("KorvaneDB", "linked_records",
                               {{"rid"}, {"direction", "\"both\""}, {"link_type", "None"}},
                               "The active links of `rid`: direction \"outbound\" (rid is the "
                               "source), \"inbound\" (rid is the target) or \"both\", optionally "
                               "only of `link_type`. Contradictions are listed from both ends.");
const Signature kReify("KorvaneDB", "reify_supersedes_links", {},
                       "Turn the legacy metadata key 'supersedes' of active memories into "
                       "supersedes links. Returns how many references were linked (existing links "
                       "included).");

// record_with_links and record_with_links_partial share their parameters.
#define KV_RECORD_WITH_LINKS_PARAMS                                                          \
  {{"text"},                   {"links"},                    {"memory_type", "\"episodic\""}, \
   {"importance", "0.5"},      {"valence", "0.0"},           {"half_life", "604800.0"},       \
   {"metadata", "None"},       {"embedding", "None"},        {"namespace", "\"default\""},    \
   {"certainty", "0.8"},       {"domain", "\"general\""},    {"source", "\"user\""},          \
   {"emotional_state", "None"}}
// This signature and the next expand the same parameter list, so `prepare_record_with_links` can
// read the same names for either method. A parameter added to the macro also needs an `args.get`
// there, or its value is accepted and then ignored.
const Signature kRecordWithLinks("KorvaneDB", "record_with_links", KV_RECORD_WITH_LINKS_PARAMS,
                                 "Record one memory, then link it to each entry of `links` (dicts "
                                 "with 'target_rid' and 'link_type') in order. The first failing "
                                 "link raises; the memory and the links made before it stay. "
                                 "Returns the rid.");
const Signature kRecordWithLinksPartial("KorvaneDB", "record_with_links_partial",
                                        KV_RECORD_WITH_LINKS_PARAMS,
                                        "Record one memory, then try every entry of `links`. "
                                        "Returns (rid, results) with one dict per link: 'result' "
                                        "is \"inserted\", \"already_exists\" or \"failed\" (with "
                                        "'error').");
#undef KV_RECORD_WITH_LINKS_PARAMS

// Both `query` and `query_embedding` default to None, so the signature alone accepts a call with
// neither; `py_recall_with_links` refuses that case itself.
const Signature kRecallWithLinks("KorvaneDB", "recall_with_links",
                                 {{"query", "None"},
                                  {"query_embedding", "None"},
                                  {"top_k", "10"},
                                  {"expand_links", "1"},
                                  {"time_window", "None"},
                                  {"memory_type", "None"},
                                  {"include_consolidated", "False"},
                                  {"expand_entities", "False"},
                                  {"skip_reinforce", "False"},
                                  {"namespace", "None"},
                                  {"domain", "None"},
                                  {"source", "None"},
                                  {"certainty_min", "None"},
                                  {"order", "None"}},
                                 "Recall that follows links: results superseded by a newer record "
                                 "lose half their score, and records linked from the results are "
                                 "added (one hop), scored from their parent. With expand_links=0 "
                                 "this is a plain recall.");

// The link's text under `key`: ValueError when the key is absent, TypeError
// when its value is not a str. One lookup, whose value is held: a key's
// __eq__ may remove it from the dict.
bool link_text(PyObject* dict, const char* key, std::string& out) {
  // `Ref` owns a reference to the value, so the type check, the error message and the final
  // conversion work on the same live object even if the dict changes in between.
  Ref v = dict_item(dict, key);
  if (!v) {
    PyErr_Format(PyExc_ValueError, "each link must have a '%s' key", key);
    return false;
  }
  // Subclasses of str pass this check. For {"target_rid": 5} the message reads: link 'target_rid'
  // must be a str, not 'int'.
  if (!PyUnicode_Check(v.get())) {
    PyErr_Format(PyExc_TypeError, "link '%s' must be a str, not '%s'", key,
                 Py_TYPE(v.get())->tp_name);
    return false;
  }
  // The result of the conversion is passed on unchanged, so a str that cannot be converted stops
  // `parse_links` just as a missing key does.
  return to_string(v.get(), out);
}

// Each dict's "target_rid" (looked up first) and "link_type", in list order.
bool parse_links(const DictList& dicts, std::vector<RecordLink>& out) {
  // Clearing first makes the result depend on this call's list alone. After a failure `out` may
  // hold the entries parsed before the bad one, so a caller must not use it when the return value
  // is false.
  out.clear();
  out.reserve(dicts.items.size());
  for (PyObject* d : dicts.items) {
    std::string target;
    // An empty dict is reported for its missing 'target_rid', because that key is read before
    // 'link_type'. The first bad entry ends the loop; later ones are not looked at.
    if (!link_text(d, "target_rid", target)) return false;
    std::string type;
    if (!link_text(d, "link_type", type)) return false;
    // `target` is declared inside the loop, so moving it out here leaves nothing behind for the
    // next entry.
    out.push_back(RecordLink{std::move(target), LinkType::from_str_lenient(type)});
  }
  return true;
}

// Converts one element for `to_py_list`, which `py_linked_records` calls with this function.
PyObject* linked_record_to_dict(const LinkedRecord& l) {
  return DictBuilder()
      .str("rid", l.rid)
      .str("link_type", l.link_type)
      .f64("created_at", l.created_at)
      .str("direction", l.direction)
      .done();
}

PyObject* link_result_to_dict(const LinkResult& r) {
  DictBuilder b;
  b.str("result", r.result_word()).str("target_rid", r.target_rid).str("link_type", r.link_type);
  // The key 'error' exists only when the link carries an error. A link without one gives a dict of
  // three keys and a link with one gives four, so Python code should look at 'result' before it
  // reads 'error'.
  if (r.error) b.str("error", *r.error);
  return b.done();
}

// Metadata as the engine stores it: None is the empty object.
bool metadata_json(PyObject* dict, nlohmann::json& out) {
  // A null pointer stands for metadata that was None or left out. It becomes {} and not JSON null,
  // so the request carries an object in this case too.
  if (dict == nullptr) {
    out = nlohmann::json::object();
    return true;
  }
  return py_to_json(dict, out);
}

PyObject* py_link(PyKorvaneDB* self, const Args& args) {
  std::string source, target, type;
  // With && the first failing conversion is the one reported: if both `source_rid` and `link_type`
  // have a wrong type, the caller hears about `source_rid`. The flag goes to `with_engine`
  // together with the body that uses the three strings.
  const bool converted = args.get("source_rid", source) && args.get("target_rid", target) &&
                         args.get("link_type", type);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The engine judges the link itself, for example whether the two records may be connected. The
    // body only passes on the id or the error.
    Result<std::string> id = db->link(source, RecordLink{target, LinkType::from_str_lenient(type)});
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_unlink(PyKorvaneDB* self, const Args& args) {
  std::string source, target, type;
  const bool converted = args.get("source_rid", source) && args.get("target_rid", target) &&
                         args.get("link_type", type);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The type is read with the same lenient rule as in `py_link`, so a custom name used for
    // linking names the same type when the link is withdrawn.
    Result<bool> changed = db->unlink(source, target, LinkType::from_str_lenient(type));
    if (!changed.ok()) return raise_error(changed.error());
    // False is a normal answer meaning that nothing changed; only a failed engine result raises.
    return PyBool_FromLong(*changed);
  });
}

PyObject* py_linked_records(PyKorvaneDB* self, const Args& args) {
  std::string rid, direction_text;
  std::optional<std::string> type_text;
  const bool converted = args.get("rid", rid) && args.get("direction", direction_text) &&
                         args.get("link_type", type_text);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The direction is parsed inside the engine body, after the argument conversion and the closed
    // check, so a wrong direction text is reported only once those have passed.
    std::optional<LinkDirection> direction = parse_link_direction(direction_text);
    if (!direction) {
      // The refused text is quoted in the message so that spaces or odd characters in it stay
      // visible. The string must outlive the `PyErr_SetString` call, which makes its own copy.
      const std::string msg = "linked_records: invalid direction " + debug_quoted(direction_text) +
                              "; expected \"outbound\" | \"inbound\" | \"both\"";
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    // An empty optional asks for links of any type. A given name is never refused: an unknown one
    // simply filters for that custom type.
    std::optional<LinkType> type;
    if (type_text) type = LinkType::from_str_lenient(*type_text);
    auto links = db->linked_records(rid, *direction, type);
    if (!links.ok()) return raise_error(links.error());
    return to_py_list(*links, linked_record_to_dict);
  });
}

// The shared body of the two record-with-links methods up to the engine
// call: conversion, closed check, vector, metadata and links.
bool prepare_record_with_links(PyKorvaneDB* self, const Args& args, KorvaneDB*& db,
                               RecordRequest& req, std::vector<RecordLink>& links) {
  PyObject* metadata = nullptr;
  std::optional<std::vector<float>> embedding;
  DictList link_dicts;
  // The values go straight into the fields of `req`, so a failed chain leaves the request half
  // filled. Both callers return at once on false and drop it.
  const bool converted =
      args.get("text", req.text) && args.get("links", link_dicts) &&
      args.get("memory_type", req.memory_type) && args.get("importance", req.importance) &&
      args.get("valence", req.valence) && args.get("half_life", req.half_life) &&
      args.get_dict("metadata", metadata, /*allow_none=*/true) &&
      args.get("embedding", embedding) && args.get("namespace", req.namespace_) &&
      args.get("certainty", req.certainty) && args.get("domain", req.domain) &&
      args.get("source", req.source) && args.get("emotional_state", req.emotional_state);
  // The store must be open before the embedder runs; otherwise a closed store would cost a
  // pointless embedding before the error appears.
  if (!converted_and_open(self, converted)) return false;
  // A vector given by the caller is moved into the request and the text is not embedded.
  // `embed_text` runs only when `embedding` is None or left out.
  if (embedding) {
    req.embedding = std::move(*embedding);
  } else if (!embed_text(self, req.text, req.embedding)) {
    return false;
  }
  // The host embedder may have closed the store while it ran.
  db = self->engine_or_raise();
  if (!db) return false;
  // Metadata and links are converted after the embedding but before the engine is asked to record
  // anything. If the third of three links lacks its 'link_type', the call fails here and no memory
  // has been written.
  if (!metadata_json(metadata, req.metadata)) return false;
  return parse_links(link_dicts, links);
}

PyObject* py_record_with_links(PyKorvaneDB* self, const Args& args) {
  KorvaneDB* db = nullptr;
  RecordRequest req;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(self, args, db, req, links)) return nullptr;
  // One engine call both records the memory and makes the links. When it fails on a link, the
  // method raises and returns no rid, although the memory stays; `py_record_with_links_partial` is
  // the method that reports each link separately.
  Result<std::string> rid = db->record_with_links(req, links);
  if (!rid.ok()) return raise_error(rid.error());
  return from_string(*rid);
}

PyObject* py_record_with_links_partial(PyKorvaneDB* self, const Args& args) {
  KorvaneDB* db = nullptr;
  RecordRequest req;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(self, args, db, req, links)) return nullptr;
  auto made = db->record_with_links_partial(req, links);
  // This branch is for a failure of the call as a whole. A link that failed is part of
  // `made->second` and reaches Python as a dict with its 'error'.
  if (!made.ok()) return raise_error(made.error());
  // Each new object is held by a `Ref`, so the string is released if building the list fails. The
  // memory is already recorded at this point and a failed conversion does not take it back.
  Ref rid(from_string(made->first));
  if (!rid) return nullptr;
  Ref results(to_py_list(made->second, link_result_to_dict));
  if (!results) return nullptr;
  // `PyTuple_Pack` takes its own references to both items, so the two `Ref` objects can release
  // theirs on return.
  return PyTuple_Pack(2, rid.get(), results.get());
}

PyObject* py_recall_with_links(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0, expand_links = 0;
  RecallArgs ra;
  const bool converted =
      args.get("query", query) && args.get("query_embedding", vector) &&
      args.get("top_k", top_k) && args.get("expand_links", expand_links) &&
      get_recall_filters(args, ra) && args.get("certainty_min", ra.certainty_min) &&
      args.get("order", ra.order);
  if (!converted_and_open(self, converted)) return nullptr;
  // At least one of the two is required. When both are given the vector is used as it is, and the
  // query still travels along as text.
  if (!vector && !query) {
    PyErr_SetString(PyExc_ValueError, "Must provide either query or query_embedding");
    return nullptr;
  }
  if (!vector) {
    // `embed_text` writes into an existing vector, so the optional is filled with an empty one
    // first.
    vector.emplace();
    if (!embed_text(self, *query, *vector)) return nullptr;
  }
  // The engine is fetched only now, after the embedder had its chance to close the store.
  // Conversion was checked above, so this form of `with_engine` takes no flag.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    ra.query_embedding = *vector;
    ra.top_k = static_cast<std::size_t>(top_k);
    // The query text is passed on even when the caller supplied the vector. It can be moved
    // because nothing reads `query` after this line.
    ra.query_text = std::move(query);
    auto results = db->recall_with_links(ra, expand_links);
    if (!results.ok()) return raise_error(results.error());
    return recall_results_to_list(*results);
  });
}

PyObject* py_reify_supersedes_links(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // Existing links are part of the count, so a repeated run can return a number above zero
    // without having made a new link.
    Result<std::uint64_t> n = db->reify_supersedes_links();
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

}  // namespace

// The methods above have internal linkage, so this table is how they leave the file. A new method
// needs a signature, a function and an entry here; without the entry it cannot be called from
// Python.
std::vector<MethodEntry> links_methods() {
  return {
      method<kLink, py_link>(),
      method<kUnlink, py_unlink>(),
      method<kLinkedRecords, py_linked_records>(),
      method<kRecordWithLinks, py_record_with_links>(),
      method<kRecordWithLinksPartial, py_record_with_links_partial>(),
      method<kRecallWithLinks, py_recall_with_links>(),
      method<kReify, py_reify_supersedes_links>(),
  };
}

}  // namespace korvane::py
