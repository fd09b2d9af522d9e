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

namespace korvane::py {
namespace {

const Signature kLink("KorvaneDB", "link", {{"source_rid"}, {"target_rid"}, {"link_type"}});
const Signature kUnlink("KorvaneDB", "unlink", {{"source_rid"}, {"target_rid"}, {"link_type"}});
const Signature kLinkedRecords("KorvaneDB", "linked_records",
                               {{"rid"}, {"direction", "\"both\""}, {"link_type", "None"}});
const Signature kReify("KorvaneDB", "reify_supersedes_links", {});

// record_with_links and record_with_links_partial share their parameters.
#define KV_RECORD_WITH_LINKS_PARAMS                                                          \
  {{"text"},                   {"links"},                    {"memory_type", "\"episodic\""}, \
   {"importance", "0.5"},      {"valence", "0.0"},           {"half_life", "604800.0"},       \
   {"metadata", "None"},       {"embedding", "None"},        {"namespace", "\"default\""},    \
   {"certainty", "0.8"},       {"domain", "\"general\""},    {"source", "\"user\""},          \
   {"emotional_state", "None"}}
const Signature kRecordWithLinks("KorvaneDB", "record_with_links", KV_RECORD_WITH_LINKS_PARAMS);
const Signature kRecordWithLinksPartial("KorvaneDB", "record_with_links_partial",
                                        KV_RECORD_WITH_LINKS_PARAMS);
#undef KV_RECORD_WITH_LINKS_PARAMS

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
                                  {"order", "None"}});

// A str value of a link dict; TypeError naming the key otherwise.
bool link_text(PyObject* dict, const char* key, std::string& out) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; present checked by the caller
  if (!PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "link '%s' must be a str, not '%s'", key, Py_TYPE(v)->tp_name);
    return false;
  }
  return to_string(v, out);
}

// Each dict's "target_rid" (looked up first) and "link_type", in list order.
bool parse_links(PyObject* seq, std::vector<RecordLink>& out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* d = items[k];
    if (!PyDict_GetItemString(d, "target_rid")) {
      PyErr_SetString(PyExc_ValueError, "each link must have a 'target_rid' key");
      return false;
    }
    std::string target;
    if (!link_text(d, "target_rid", target)) return false;
    if (!PyDict_GetItemString(d, "link_type")) {
      PyErr_SetString(PyExc_ValueError, "each link must have a 'link_type' key");
      return false;
    }
    std::string type;
    if (!link_text(d, "link_type", type)) return false;
    out.push_back(RecordLink{std::move(target), LinkType::from_str_lenient(type)});
  }
  return true;
}


// A text in double quotes with its quotes, backslashes and control
// characters escaped, as the direction error shows what it was given.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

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
  if (r.error) b.str("error", *r.error);
  return b.done();
}

// Metadata as the engine stores it: None is the empty object.
bool metadata_json(PyObject* dict, nlohmann::json& out) {
  if (dict == nullptr) {
    out = nlohmann::json::object();
    return true;
  }
  return py_to_json(dict, out);
}

KV_PY_METHOD(PyKorvaneDB, py_link, kLink, Borrow::kShared)
static PyObject* py_link_impl(PyKorvaneDB* self, const Args& args) {
  std::string source, target, type;
  if (!args.get(0, source) || !args.get(1, target) || !args.get(2, type)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::string> id = db->link(source, RecordLink{target, LinkType::from_str_lenient(type)});
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_unlink, kUnlink, Borrow::kShared)
static PyObject* py_unlink_impl(PyKorvaneDB* self, const Args& args) {
  std::string source, target, type;
  if (!args.get(0, source) || !args.get(1, target) || !args.get(2, type)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<bool> changed = db->unlink(source, target, LinkType::from_str_lenient(type));
  if (!changed.ok()) return raise_error(changed.error());
  return PyBool_FromLong(*changed);
}

KV_PY_METHOD(PyKorvaneDB, py_linked_records, kLinkedRecords, Borrow::kShared)
static PyObject* py_linked_records_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid, direction_text;
  std::optional<std::string> type_text;
  if (!args.get(0, rid) || !args.get(1, direction_text) || !args.get(2, type_text)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  std::optional<LinkDirection> direction = parse_link_direction(direction_text);
  if (!direction) {
    const std::string msg = "linked_records: invalid direction " + debug_quoted(direction_text) +
                            "; expected \"outbound\" | \"inbound\" | \"both\"";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  std::optional<LinkType> type;
  if (type_text) type = LinkType::from_str_lenient(*type_text);
  auto links = db->linked_records(rid, *direction, type);
  if (!links.ok()) return raise_error(links.error());
  return to_py_list(*links, linked_record_to_dict);
}

// The shared body of the two record-with-links methods up to the engine
// call: conversion, closed check, vector, metadata and links.
bool prepare_record_with_links(PyKorvaneDB* self, const Args& args, KorvaneDB*& db,
                               RecordRequest& req, std::vector<RecordLink>& links) {
  PyObject* metadata = nullptr;
  std::optional<std::vector<float>> embedding;
  Ref link_dicts;
  if (!args.get(0, req.text) || !get_dict_list(args, 1, link_dicts) ||
      !args.get(2, req.memory_type) || !args.get(3, req.importance) ||
      !args.get(4, req.valence) || !args.get(5, req.half_life) ||
      !args.get_dict(6, metadata, /*allow_none=*/true) || !args.get(7, embedding) ||
      !args.get(8, req.namespace_) || !args.get(9, req.certainty) || !args.get(10, req.domain) ||
      !args.get(11, req.source) || !args.get(12, req.emotional_state)) {
    return false;
  }
  if (!self->engine_or_raise()) return false;
  if (embedding) {
    req.embedding = std::move(*embedding);
  } else if (!embed_text(self, req.text, req.embedding)) {
    return false;
  }
  // The host embedder may have closed the store while it ran.
  db = self->engine_or_raise();
  if (!db) return false;
  if (!metadata_json(metadata, req.metadata)) return false;
  return parse_links(link_dicts.get(), links);
}

KV_PY_METHOD(PyKorvaneDB, py_record_with_links, kRecordWithLinks, Borrow::kShared)
static PyObject* py_record_with_links_impl(PyKorvaneDB* self, const Args& args) {
  KorvaneDB* db = nullptr;
  RecordRequest req;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(self, args, db, req, links)) return nullptr;
  Result<std::string> rid = db->record_with_links(req, links);
  if (!rid.ok()) return raise_error(rid.error());
  return from_string(*rid);
}

KV_PY_METHOD(PyKorvaneDB, py_record_with_links_partial, kRecordWithLinksPartial, Borrow::kShared)
static PyObject* py_record_with_links_partial_impl(PyKorvaneDB* self, const Args& args) {
  KorvaneDB* db = nullptr;
  RecordRequest req;
  std::vector<RecordLink> links;
  if (!prepare_record_with_links(self, args, db, req, links)) return nullptr;
  auto made = db->record_with_links_partial(req, links);
  if (!made.ok()) return raise_error(made.error());
  Ref rid(from_string(made->first));
  if (!rid) return nullptr;
  Ref results(to_py_list(made->second, link_result_to_dict));
  if (!results) return nullptr;
  return PyTuple_Pack(2, rid.get(), results.get());
}

KV_PY_METHOD(PyKorvaneDB, py_recall_with_links, kRecallWithLinks, Borrow::kShared)
static PyObject* py_recall_with_links_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  std::uint64_t top_k = 0, expand_links = 0;
  RecallArgs ra;
  if (!args.get(0, query) || !args.get(1, vector) || !args.get(2, top_k) ||
      !args.get(3, expand_links) || !args.get(4, ra.time_window) ||
      !args.get(5, ra.memory_type) || !args.get(6, ra.include_consolidated) ||
      !args.get(7, ra.expand_entities) || !args.get(8, ra.skip_reinforce) ||
      !args.get(9, ra.namespace_) || !args.get(10, ra.domain) || !args.get(11, ra.source) ||
      !args.get(12, ra.certainty_min) || !args.get(13, ra.order)) {
    return nullptr;
  }
  if (!self->engine_or_raise()) return nullptr;
  if (!vector && !query) {
    PyErr_SetString(PyExc_ValueError, "Must provide either query or query_embedding");
    return nullptr;
  }
  if (!vector) {
    vector.emplace();
    if (!embed_text(self, *query, *vector)) return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  ra.query_embedding = *vector;
  ra.top_k = static_cast<std::size_t>(top_k);
  ra.query_text = std::move(query);
  auto results = db->recall_with_links(ra, expand_links);
  if (!results.ok()) return raise_error(results.error());
  return recall_results_to_list(*results);
}

KV_PY_METHOD(PyKorvaneDB, py_reify_supersedes_links, kReify, Borrow::kShared)
static PyObject* py_reify_supersedes_links_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::uint64_t> n = db->reify_supersedes_links();
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

}  // namespace

bool get_dict_list(const Args& args, int i, Ref& seq) {
  PyObject* o = args.raw(i);
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return args.fail(i);
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'",
                 Py_TYPE(o)->tp_name);
    return args.fail(i);
  }
  seq = Ref(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return args.fail(i);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!PyDict_Check(items[k])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                   Py_TYPE(items[k])->tp_name);
      return args.fail(i);
    }
  }
  return true;
}

std::vector<MethodEntry> links_methods() {
  return {
      {&kLink, py_link,
       "Link two records: `source_rid` relates to `target_rid` as `link_type` says "
       "(advances, supersedes, contradicts, supports, questions, derived_from, or any other "
       "name for a custom type). Returns the link id; linking the same pair with the same type "
       "again returns the existing id."},
      {&kUnlink, py_unlink,
       "Withdraw one link. A supersedes link is retracted and the target's successor chosen "
       "again; any other link is removed. Returns whether a link changed."},
      {&kLinkedRecords, py_linked_records,
       "The active links of `rid`: direction \"outbound\" (rid is the source), \"inbound\" "
       "(rid is the target) or \"both\", optionally only of `link_type`. Contradictions are "
       "listed from both ends."},
      {&kRecordWithLinks, py_record_with_links,
       "Record one memory, then link it to each entry of `links` (dicts with 'target_rid' and "
       "'link_type') in order. The first failing link raises; the memory and the links made "
       "before it stay. Returns the rid."},
      {&kRecordWithLinksPartial, py_record_with_links_partial,
       "Record one memory, then try every entry of `links`. Returns (rid, results) with one "
       "dict per link: 'result' is \"inserted\", \"already_exists\" or \"failed\" (with "
       "'error')."},
      {&kRecallWithLinks, py_recall_with_links,
       "Recall that follows links: results superseded by a newer record lose half their score, "
       "and records linked from the results are added (one hop), scored from their parent. "
       "With expand_links=0 this is a plain recall."},
      {&kReify, py_reify_supersedes_links,
       "Turn the legacy metadata key 'supersedes' of active memories into supersedes links. "
       "Returns how many references were linked (existing links included)."},
  };
}

}  // namespace korvane::py
