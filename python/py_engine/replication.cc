// Replication methods of KorvaneDB: exporting operations as op dicts,
// applying a peer's op dicts, and the host's per-peer watermarks.
//
// The op dict is the wire form: a dict returned by `extract_ops_since` on one
// store is accepted unchanged by `apply_ops` on another. Byte fields come out
// as bytes and go in as bytes, bytearray or a sequence of ints 0..255.
//
// All ops of a call are converted before anything is applied, so a malformed
// dict anywhere in the list leaves the store untouched.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/replication/replication.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

using replication::OplogEntry;

const Signature kExtract(
    "KorvaneDB", "extract_ops_since",
    {{"since_hlc", "None"}, {"since_op_id", "None"}, {"exclude_actor", "None"}, {"limit", "1000"}},
    "The operations after a cursor, oldest first, as op dicts (at most `limit`). The cursor is "
    "(since_hlc, since_op_id), or either alone; `exclude_actor` leaves out the operations that "
    "actor originated. On a keyed store the payloads come out opened: carry them over an "
    "authenticated, private transport.");
const Signature kApply(
    "KorvaneDB", "apply_ops", {{"ops"}},
    "Apply a peer's op dicts. Operations already in this store are skipped; one that cannot be "
    "applied is listed under 'ops_failed' with its error and not logged, so a later delivery "
    "tries it again. Returns {'ops_applied', 'ops_skipped', 'ops_failed'}. The engine does not "
    "authenticate peers: the host's transport must.");
const Signature kGetWatermark(
    "KorvaneDB", "get_peer_watermark", {{"peer_actor"}},
    "The stored replication cursor of `peer_actor` as {'hlc', 'op_id'}, or None.");
const Signature kSetWatermark(
    "KorvaneDB", "set_peer_watermark", {{"peer_actor"}, {"hlc"}, {"op_id"}},
    "Store the replication cursor of `peer_actor` (stored as given; never compared).");

PyObject* bytes_of(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

PyObject* opt_bytes_of(const std::optional<Bytes>& b) {
  if (!b) return Py_NewRef(Py_None);
  return bytes_of(*b);
}

PyObject* op_to_dict(const OplogEntry& e) {
  return DictBuilder()
      .str("op_id", e.op_id)
      .str("op_type", e.op_type)
      .f64("timestamp", e.timestamp)
      .opt_str("target_rid", e.target_rid)
      .set("payload", json_to_py_at_most(e.payload, kMaxOpPayloadDepth))
      .str("actor_id", e.actor_id)
      .set("hlc", bytes_of(e.hlc))
      .set("embedding_hash", opt_bytes_of(e.embedding_hash))
      .str("origin_actor", e.origin_actor)
      .set("embedding", opt_bytes_of(e.embedding))
      .done();
}

// A required key: ValueError when absent; an empty Ref returned then.
Ref required(PyObject* d, const char* key) {
  Ref v = dict_item(d, key);
  if (!v) PyErr_Format(PyExc_ValueError, "Each op must have '%s'", key);
  return v;
}

bool opt_bytes_key(PyObject* d, const char* key, std::optional<Bytes>& out) {
  Ref v = dict_item(d, key);
  if (!v || v.get() == Py_None) return true;
  Bytes b;
  if (!to_byte_vec(v.get(), b)) return false;
  out = std::move(b);
  return true;
}

// One op dict, keys read in the wire order.
bool dict_to_op(PyObject* d, OplogEntry& e) {
  Ref v = required(d, "op_id");
  if (!v || !to_string(v.get(), e.op_id)) return false;
  if (!(v = required(d, "op_type")) || !to_string(v.get(), e.op_type)) return false;
  if (!(v = required(d, "timestamp")) || !to_f64(v.get(), e.timestamp)) return false;
  if (Ref t = dict_item(d, "target_rid"); t && t.get() != Py_None) {
    std::string rid;
    if (!to_string(t.get(), rid)) return false;
    e.target_rid = std::move(rid);
  }
  if (Ref p = dict_item(d, "payload")) {
    if (!py_to_json_at_most(p.get(), e.payload, kMaxOpPayloadDepth)) return false;
  } else {
    e.payload = nlohmann::json::object();
  }
  if (!(v = required(d, "actor_id")) || !to_string(v.get(), e.actor_id)) return false;
  if (!(v = required(d, "hlc")) || !to_byte_vec(v.get(), e.hlc)) return false;
  if (!opt_bytes_key(d, "embedding_hash", e.embedding_hash)) return false;
  if (!(v = required(d, "origin_actor")) || !to_string(v.get(), e.origin_actor)) return false;
  return opt_bytes_key(d, "embedding", e.embedding);
}

PyObject* failed_to_dict(const replication::FailedOp& f) {
  return DictBuilder().str("op_id", f.op_id).str("op_type", f.op_type).str("error", f.error).done();
}

// The memories the engine could not embed get the host embedder's vector.
// The batch is applied by now, so a failing embedder only leaves that
// memory without a vector (full-text recall still finds it). A delta that
// stayed full for a whole bounded wait ends the attaching: the others would
// each wait out the bound as well. An interrupt or exit raised by the
// embedder is no embedding failure: it ends the attaching and is left set
// (false) for the caller to raise, as every other embedding method does.
bool embed_with_host(PyKorvaneDB* self, const std::vector<replication::UnembeddedRecord>& recs) {
  if (!self->embedder) return true;
  for (const auto& rec : recs) {
    std::vector<float> vec;
    if (!embed_text(self, rec.text, vec)) {
      if (!clear_conversion_error()) return false;
      continue;
    }
    KorvaneDB* db = self->engine_or_raise();
    if (!db) {
      PyErr_Clear();
      return true;
    }
    Result<bool> attached = replication::attach_vector(*db, rec.rid, vec);
    if (!attached.ok() && attached.error().kind() == ErrorKind::kIngestQueueFull) return true;
  }
  return true;
}

// A store whose embedder lives in the host cannot re-embed a peer's
// corrected text inside the engine: the host embeds it here, before the
// batch is applied. An embedder failure leaves that op to fail as
// unembeddable, reported with the others; an interrupt or exit leaves the
// batch unapplied and is left set (false).
bool host_vectors_for(PyKorvaneDB* self, const std::vector<OplogEntry>& ops,
                      replication::HostVectors& out) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) PyErr_Clear();
  if (!self->embedder || !db || db->has_embedder()) return true;
  for (const OplogEntry& e : ops) {
    if (e.op_type != "correct" || !e.payload.is_object()) continue;
    auto re = e.payload.find("reembedded");
    auto text = e.payload.find("new_text");
    if (re == e.payload.end() || *re != true || text == e.payload.end() || !text->is_string()) {
      continue;
    }
    std::vector<float> vec;
    if (embed_text(self, text->get<std::string>(), vec)) {
      out.emplace(e.op_id, std::move(vec));
    } else if (!clear_conversion_error()) {
      return false;
    }
  }
  return true;
}

PyObject* py_extract_ops_since(PyKorvaneDB* self, const Args& args) {
  std::optional<Bytes> since_hlc;
  std::optional<std::string> since_op_id, exclude_actor;
  std::uint64_t limit = 0;
  const bool converted = args.get_bytes("since_hlc", since_hlc) &&
                         args.get("since_op_id", since_op_id) &&
                         args.get("exclude_actor", exclude_actor) && args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<OplogEntry>> ops = [&] {
      ConnGuard guard = db->conn();
      return replication::extract_ops_since_enc(*guard, db->encryption(), since_hlc, since_op_id,
                                                exclude_actor, static_cast<std::size_t>(limit));
    }();
    if (!ops.ok()) return raise_error(ops.error());
    return to_py_list(*ops, op_to_dict);
  });
}

PyObject* py_apply_ops(PyKorvaneDB* self, const Args& args) {
  DictList dicts;
  if (!converted_and_open(self, args.get("ops", dicts))) return nullptr;
  std::vector<OplogEntry> ops(dicts.items.size());
  for (std::size_t k = 0; k < dicts.items.size(); ++k) {
    if (!dict_to_op(dicts.items[k], ops[k])) return nullptr;
  }
  replication::HostVectors host;
  if (!host_vectors_for(self, ops, host)) return nullptr;
  // The host embedder may have closed the store meanwhile.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    Result<replication::ApplyReport> report = replication::apply_ops(*db, ops, &host);
    if (!report.ok()) return raise_error(report.error());
    if (!embed_with_host(self, report->unembedded)) return nullptr;
    if (report->stopped) return raise_error(*report->stopped);
    return DictBuilder()
        .u64("ops_applied", report->applied)
        .u64("ops_skipped", report->skipped)
        .set("ops_failed", to_py_list(report->failed, failed_to_dict))
        .done();
  });
}

PyObject* py_get_peer_watermark(PyKorvaneDB* self, const Args& args) {
  std::string peer;
  return with_engine(self, args.get("peer_actor", peer), [&](KorvaneDB* db) -> PyObject* {
    Result<std::optional<replication::Watermark>> w = [&] {
      ConnGuard guard = db->conn();
      return replication::get_peer_watermark(*guard, peer);
    }();
    if (!w.ok()) return raise_error(w.error());
    if (!*w) Py_RETURN_NONE;
    return DictBuilder().set("hlc", bytes_of((*w)->hlc)).str("op_id", (*w)->op_id).done();
  });
}

PyObject* py_set_peer_watermark(PyKorvaneDB* self, const Args& args) {
  std::string peer, op_id;
  Bytes hlc;
  const bool converted = args.get("peer_actor", peer) && args.get_bytes("hlc", hlc) &&
                         args.get("op_id", op_id);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Status st = [&] {
      ConnGuard guard = db->conn();
      return replication::set_peer_watermark(*guard, peer, hlc, op_id);
    }();
    if (!st.ok()) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

std::vector<MethodEntry> replication_methods() {
  return {
      method<kExtract, py_extract_ops_since>(),
      method<kApply, py_apply_ops>(),
      method<kGetWatermark, py_get_peer_watermark>(),
      method<kSetWatermark, py_set_peer_watermark>(),
  };
}

}  // namespace korvane::py
