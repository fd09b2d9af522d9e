// Pack mounting, installation, trust, recall and context methods of
// KorvaneDB: attaching knowledge packs to the open store, keeping them
// installed across opens, the publisher keys the store trusts, recall from
// chosen packs alone, and the context prose of the mounted packs.
//
// Every method has the same shape: convert the arguments by name, make the
// closed check, call the engine's pack operation, raise an engine error
// through `map_err`, and convert the result to plain values.
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/pack/context.h"
#include "engine/pack/install.h"
#include "engine/pack/mount.h"
#include "engine/pack/pack_recall.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Defaults are written as text, and the names are the keys py_mount_pack passes to get(). Both
// flags default to False, so leaving them out asks for the full checks.
const Signature kMountPack(
    "KorvaneDB", "mount_pack",
    {{"path"}, {"allow_unverified_embedder", "False"}, {"skip_content_digest", "False"}},
    "Mount the pack file read-only beside the store's own memories (until unmounted or the "
    "store is dropped) and return its pack id. allow_unverified_embedder admits a pack whose "
    "embedding space cannot be proven compatible, at the unverified tier; skip_content_digest "
    "skips the content check (the pack is then at most unsigned).");
const Signature kUnmountPack("KorvaneDB", "unmount_pack", {{"pack_id"}},
                             "Unmount the pack; False when no pack with that id was mounted.");
const Signature kUnmountAllPacks("KorvaneDB", "unmount_all_packs", {},
                                 "Unmount every pack; how many there were.");
const Signature kMountedPacks("KorvaneDB", "mounted_packs", {},
                              "The mounted packs, in mount order, with their trust tier and "
                              "score multiplier.");
const Signature kInstallPack("KorvaneDB", "install_pack", {{"path"}},
                             "Copy the pack beside the store (re-embedding it when it was "
                             "published in another space), mount it, and mount it again at "
                             "every open; returns its pack id.");
const Signature kUninstallPack("KorvaneDB", "uninstall_pack", {{"pack_id"}},
                               "Unmount, unrecord and delete an installed pack; False when it "
                               "was not installed.");
const Signature kInstalledPacks("KorvaneDB", "installed_packs", {},
                                "The installed packs, oldest install first.");
const Signature kRemountInstalled("KorvaneDB", "remount_installed", {},
                                  "Mount every installed pack that is not mounted; one outcome "
                                  "per installed pack, with the reason when it did not mount.");
const Signature kPackDir("KorvaneDB", "pack_dir", {},
                         "The directory installed packs live in, or None for an in-memory "
                         "store.");
const Signature kTrustPublisher("KorvaneDB", "trust_publisher",
                                {{"pubkey_hex"}, {"label", "None"}},
                                "Trust a publisher's Ed25519 key (64 hex chars): its validly "
                                "signed packs mount at the signed tier from their next mount.");
const Signature kUntrustPublisher("KorvaneDB", "untrust_publisher", {{"pubkey_hex"}},
                                  "Stop trusting a key; False when it was not trusted.");
const Signature kTrustedPublishers("KorvaneDB", "trusted_publishers", {},
                                   "The trusted keys (lower-case hex), oldest first.");
// The first four parameters can be given by position; from min_similarity on, keywords are
// required. query and query_embedding both default to None, so the rule that one of them is needed
// cannot be expressed here and is enforced inside py_recall_from_packs_for.
const Signature kRecallFromPacksFor(
    "KorvaneDB", "recall_from_packs_for",
    {{"pack_ids"},
     {"query", "None"},
     {"query_embedding", "None"},
     {"top_k", "10"},
     kw_only("min_similarity", "None"),
     kw_only("namespace", "None"),
     kw_only("memory_type", "None"),
     kw_only("domain", "None"),
     kw_only("source", "None"),
     kw_only("certainty_min", "None"),
     kw_only("include_consolidated", "False"),
     kw_only("time_window", "None")},
    "Recall from the listed mounted packs only, best first; host memories are never "
    "candidates. min_similarity can raise each pack's recommended floor, never lower it.");
const Signature kPackContext("KorvaneDB", "pack_context", {},
                             "The context prose of the mounted packs' topics and rules, framed "
                             "as third-party material; None when no pack declares any.");
const Signature kPackContextFor("KorvaneDB", "pack_context_for", {{"pack_ids"}},
                                "pack_context() for the listed mounted packs only (in mount "
                                "order).");

// Describes a pack as mounted, so beside manifest data it carries the trust label, the row count
// and the score multiplier. "trust" and "signed" are separate entries taken from separate fields;
// neither is worked out from the other here.
PyObject* pack_info_to_dict(const PackInfo& p) {
  // None is given a new reference so that both branches hand an owned object to set() below.
  PyObject* top_k = p.recommended_top_k ? PyLong_FromUnsignedLong(*p.recommended_top_k)
                                        : Py_NewRef(Py_None);
  return DictBuilder()
      .str("pack_id", p.pack_id)
      .str("name", p.name)
      .str("version", p.version)
      .str("origin", p.origin)
      .opt_str("description", p.description)
      .str("path", p.path)
      .str("trust", trust_label(p.trust))
      .u64("rows", p.rows)
      .f64("tier_multiplier", p.tier_multiplier)
      .opt_str("namespace", p.namespace_)
      .opt_str("content_digest", p.content_digest)
      .set("coverage", from_string_vec(p.coverage))
      .set("recommended_top_k", top_k)
      .opt_f64("recommended_min_similarity", p.recommended_min_similarity)
      .opt_str("publisher_pubkey", p.publisher_pubkey)
      .boolean("signed", p.signed_)
      .done();
}

// Name, version and digest are optional in the install record and are passed on as such, while the
// pack id and file name are plain strings. Callers should identify an installed pack by its id.
PyObject* installed_to_dict(const pack::InstalledPack& p) {
  return DictBuilder()
      .str("pack_id", p.pack_id)
      .str("file_name", p.file_name)
      .opt_str("name", p.name)
      .opt_str("version", p.version)
      .opt_str("content_digest", p.content_digest)
      .f64("installed_at", p.installed_at)
      .done();
}

// Carries one pack's result as data, so a pack that did not mount becomes an entry with "mounted"
// false and does not raise.
PyObject* outcome_to_dict(const pack::RemountOutcome& o) {
  return DictBuilder()
      .str("pack_id", o.pack_id)
      .boolean("mounted", o.mounted)
      .opt_str("reason", o.reason)
      .done();
}

PyObject* publisher_to_dict(const pack::TrustedPublisher& t) {
  return DictBuilder().str("pubkey", t.pubkey).opt_str("label", t.label).done();
}

// Tests for presence and not for content: an absent text becomes None, while a present but empty
// one becomes an empty string.
PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return from_string(*text);
}

// ------------------------------------------------------------ mounting

PyObject* py_mount_pack(PyKorvaneDB* self, const Args& args) {
  std::string path;
  // get() writes straight into the fields of this struct, so conversion has to be finished before
  // the lambda passes it to the engine.
  MountOptions options;
  // The chain stops at the first failure, and the outcome goes to with_engine instead of being
  // returned on here. That keeps conversion failures and the closed check in one place for all
  // these methods. The NUL check follows the path's own conversion because it reads the converted
  // string.
  const bool converted = args.get("path", path) && no_embedded_nul(path) &&
                         args.get("allow_unverified_embedder", options.allow_unverified_embedder) &&
                         args.get("skip_content_digest", options.skip_content_digest);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = pack::mount_pack(*db, path, options);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_unmount_pack(PyKorvaneDB* self, const Args& args) {
  std::string id;
  // The lambda holds id by reference and reads it only when with_engine calls it, after get() has
  // filled it in. Capturing id by value here could copy the empty string, since C++ does not fix
  // the order in which call arguments are evaluated.
  return with_engine(self, args.get("pack_id", id), [&](KorvaneDB* db) -> PyObject* {
    // unmount_pack gives a plain bool with no error to check, so an id that is not mounted simply
    // yields False.
    return PyBool_FromLong(pack::unmount_pack(*db, id));
  });
}

PyObject* py_unmount_all_packs(PyKorvaneDB* self, const Args&) {
  // Methods without arguments use the with_engine form that takes no conversion flag, as there is
  // nothing to convert.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    return PyLong_FromSize_t(pack::unmount_all_packs(*db));
  });
}

PyObject* py_mounted_packs(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // The converter runs once per pack, and the list keeps the order the engine returns.
    return to_py_list(pack::mounted_packs(*db), pack_info_to_dict);
  });
}

// ------------------------------------------------------------ installing

PyObject* py_install_pack(PyKorvaneDB* self, const Args& args) {
  std::string path;
  // Converted and NUL-checked as in py_mount_pack, but no mount options are accepted: neither the
  // embedder check nor the content digest check can be relaxed through this method's arguments.
  const bool converted = args.get("path", path) && no_embedded_nul(path);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = pack::install_pack(*db, path);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_uninstall_pack(PyKorvaneDB* self, const Args& args) {
  std::string id;
  return with_engine(self, args.get("pack_id", id), [&](KorvaneDB* db) -> PyObject* {
    // Unlike unmount_pack this can fail, so an error is raised first and only then is the bool
    // read. False is an ordinary answer and not a failure.
    auto removed = pack::uninstall_pack(*db, id);
    if (!removed.ok()) return raise_error(removed.error());
    return PyBool_FromLong(*removed);
  });
}

PyObject* py_installed_packs(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto rows = pack::installed_packs(*db);
    // The error check must come before the dereference below, which needs a result that holds
    // rows.
    if (!rows.ok()) return raise_error(rows.error());
    return to_py_list(*rows, installed_to_dict);
  });
}

PyObject* py_remount_installed(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // There is no overall error to test: failures arrive inside the outcomes, so one pack that
    // cannot mount does not hide the results of the others. Callers have to look at each entry's
    // "mounted" value, because the call itself returns normally.
    return to_py_list(pack::remount_installed(*db), outcome_to_dict);
  });
}

PyObject* py_pack_dir(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // An empty optional means the store has no pack directory, which becomes None and not an empty
    // string.
    const auto dir = pack::pack_dir(*db);
    if (!dir) Py_RETURN_NONE;
    const std::string text = dir->string();
    // With "replace", bytes that are not valid UTF-8 become U+FFFD and do not raise, so a
    // directory with an undecodable name can still be reported. The length is passed explicitly,
    // so the text is not cut at a zero byte.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

// ------------------------------------------------------------ trust

PyObject* py_trust_publisher(PyKorvaneDB* self, const Args& args) {
  std::string key;
  // Stays an optional all the way to the engine, so a key trusted without a label differs from one
  // whose label is the empty string.
  std::optional<std::string> label;
  const bool converted = args.get("pubkey_hex", key) && args.get("label", label);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // A Status carries no value, so success has nothing to convert and returns None.
    Status done = pack::trust_publisher(*db, key, label);
    if (!done.ok()) return raise_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* py_untrust_publisher(PyKorvaneDB* self, const Args& args) {
  std::string key;
  return with_engine(self, args.get("pubkey_hex", key), [&](KorvaneDB* db) -> PyObject* {
    // Three outcomes are kept apart: an error raises, a key that was trusted gives True, and one
    // that was not gives False.
    auto removed = pack::untrust_publisher(*db, key);
    if (!removed.ok()) return raise_error(removed.error());
    return PyBool_FromLong(*removed);
  });
}

PyObject* py_trusted_publishers(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto keys = pack::trusted_publishers(*db);
    if (!keys.ok()) return raise_error(keys.error());
    // The label of a key trusted without one is passed on as an absent optional, so
    // publisher_to_dict handles both kinds of entry.
    return to_py_list(*keys, publisher_to_dict);
  });
}

// ------------------------------------------------------------ recall and context

PyObject* py_recall_from_packs_for(PyKorvaneDB* self, const Args& args) {
  std::vector<std::string> ids;
  std::optional<std::string> query;
  std::optional<std::vector<float>> vector;
  // The zero is only a starting value. Conversion overwrites it with the caller's number or the
  // signature's default of 10, and the lambda does not run on a failed conversion.
  std::uint64_t top_k = 0;
  std::optional<double> min_similarity;
  // Collects the filters that are applied by the engine. get() writes into its fields directly, so
  // an added filter needs a signature entry, a field here and a link in the chain below.
  PackFilters f;
  const bool converted =
      args.get("pack_ids", ids) && args.get("query", query) &&
      args.get("query_embedding", vector) && args.get("top_k", top_k) &&
      args.get("min_similarity", min_similarity) && args.get("namespace", f.namespace_) &&
      args.get("memory_type", f.memory_type) && args.get("domain", f.domain) &&
      args.get("source", f.source) && args.get("certainty_min", f.certainty_min) &&
      args.get("include_consolidated", f.include_consolidated) &&
      args.get("time_window", f.time_window);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The checks run in a fixed order: similarity floor, pack ids, the empty case, then the query
    // vector. A call with several problems reports the first of these.
    if (Status floor = pack::validate_min_similarity(min_similarity); !floor.ok()) {
      // The engine's InvalidInput detail, raised as the ValueError of a bad argument.
      PyErr_SetString(PyExc_ValueError,
                      ("min_similarity must be within [0, 1], got " +
                       format_double(*min_similarity))
                          .c_str());
      return nullptr;
    }
    // Runs before the empty return below, so an id the engine refuses raises even when top_k is 0
    // and nothing would have been recalled.
    if (Status listed = pack::validate_pack_allowlist(*db, ids); !listed.ok()) {
      return raise_error(listed.error());
    }
    // Nothing can match, so the query is never resolved. With top_k=0, or with an empty pack_ids
    // list, the result is [] even if neither query nor query_embedding was given.
    if (top_k == 0 || ids.empty()) return PyList_New(0);
    // Has to succeed before the recall, which dereferences vector: a caller may pass only query,
    // leaving the vector absent until this point. On failure the exception is already set, so a
    // bare nullptr is enough.
    if (!resolve_query_vector(self, query, vector,
                              "Must provide either query or query_embedding")) {
      return nullptr;
    }
    // The query text is passed along with the vector, and it is still absent when the caller gave
    // only an embedding. The ids were checked above, but this call can fail for reasons of its
    // own, hence the second error test.
    auto results = pack::recall_from_packs_for(*db, ids, *vector, query,
                                               static_cast<std::size_t>(top_k), min_similarity, f);
    if (!results.ok()) return raise_error(results.error());
    return recall_results_to_list(*results);
  });
}

PyObject* py_pack_context(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // No error is possible here, unlike in py_pack_context_for, where the caller's ids have to be
    // accepted first.
    return optional_text(pack::pack_context(*db));
  });
}

PyObject* py_pack_context_for(PyKorvaneDB* self, const Args& args) {
  std::vector<std::string> ids;
  return with_engine(self, args.get("pack_ids", ids), [&](KorvaneDB* db) -> PyObject* {
    // Two layers again: an error raises, while a successful result may still hold no text, which
    // optional_text turns into None.
    auto text = pack::pack_context_for(*db, ids);
    if (!text.ok()) return raise_error(text.error());
    return optional_text(*text);
  });
}

}  // namespace

// Every entry uses method<>, without METH_STATIC, because each of these functions works on the
// store behind self. A new signature and function have to be paired here to be exposed.
std::vector<MethodEntry> pack_mount_methods() {
  return {
      method<kMountPack, py_mount_pack>(),
      method<kUnmountPack, py_unmount_pack>(),
      method<kUnmountAllPacks, py_unmount_all_packs>(),
      method<kMountedPacks, py_mounted_packs>(),
      method<kInstallPack, py_install_pack>(),
      method<kUninstallPack, py_uninstall_pack>(),
      method<kInstalledPacks, py_installed_packs>(),
      method<kRemountInstalled, py_remount_installed>(),
      method<kPackDir, py_pack_dir>(),
      method<kTrustPublisher, py_trust_publisher>(),
      method<kUntrustPublisher, py_untrust_publisher>(),
      method<kTrustedPublishers, py_trusted_publishers>(),
      method<kRecallFromPacksFor, py_recall_from_packs_for>(),
      method<kPackContext, py_pack_context>(),
      method<kPackContextFor, py_pack_context_for>(),
  };
}

}  // namespace korvane::py
