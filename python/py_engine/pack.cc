// Knowledge-pack methods of KorvaneDB: sealing a namespace into a pack file,
// and the static methods that read and sign pack files and handle publisher
// keys. The static methods need no open store and keep working after close().
#include "engine/engine.h"
#include "engine/pack/convert.h"
#include "engine/pack/keys.h"
#include "engine/pack/manifest.h"
#include "engine/pack/seal.h"
#include "engine/store/open_steps.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// The names listed here are the keys that SealArgs::convert passes to get(), so a renamed
// parameter has to change in both places. The first four have no default; each of the others
// defaults to None and then falls back in convert or fill_embedder, or stays unset.
const Signature kSealPack(
    "KorvaneDB", "seal_pack",
    {{"dest_path"},
     {"name"},
     {"version"},
     {"origin"},
     {"namespace", "None"},
     {"description", "None"},
     {"embedder_name", "None"},
     {"embedder_digest", "None"},
     {"embedder_dim", "None"},
     {"constitution", "None"},
     {"coverage", "None"},
     {"recommended_top_k", "None"},
     {"recommended_min_similarity", "None"}},
    "Seal one namespace (every namespace when None) into a new pack file at dest_path and "
    "return its manifest. Embedder fields left out come from the store's recorded identity. "
    "The file must not exist; the store itself is not changed.");
// The trailing false appears on exactly those signatures that pack_methods() registers with
// METH_STATIC, whose functions take no self. Keep the two in step when a method is added or moved.
const Signature kSignPack(
    "KorvaneDB", "sign_pack", {{"path"}, {"secret_key_hex"}},
    "Sign the pack file's manifest with an Ed25519 secret key (64 hex chars) and return the "
    "public key. Only the public key and the signature are written.",
    false);
const Signature kReadPackManifest(
    "KorvaneDB", "read_pack_manifest", {{"path"}},
    "The manifest of a pack file, read without mounting it or opening a store.", false);
const Signature kGeneratePackKeypair(
    "KorvaneDB", "generate_pack_keypair", {},
    "A new Ed25519 publisher key pair: (secret key hex, public key hex). Keep the secret key "
    "to yourself; korvanedb never stores it.",
    false);
const Signature kPubkeyOf("KorvaneDB", "pubkey_of", {{"secret_key_hex"}},
                          "The public key (hex) of an Ed25519 secret key (hex).", false);
const Signature kSignBytes(
    "KorvaneDB", "sign_bytes", {{"secret_key_hex"}, {"data"}},
    "The Ed25519 signature (128 hex chars) of a bytes object under a secret key.", false);
const Signature kVerifyBytes(
    "KorvaneDB", "verify_bytes", {{"pubkey_hex"}, {"data"}, {"signature_hex"}},
    "Whether the signature (hex) of the bytes holds under the public key (hex). Malformed keys "
    "and signatures raise; a signature that does not hold returns False.",
    false);

// Shared by sealing, reading and converting. The path is not part of the manifest: it is the
// caller's own string, echoed back so that the dict says which file it describes. Returns a new
// reference, or nullptr when building fails.
PyObject* manifest_to_dict(const pack::PackManifest& m, std::string_view path) {
  // Built first and held in a Ref, so the nested dict is freed if this function returns early.
  // release() gives that reference up to the outer dict at the end.
  Ref embedder(DictBuilder()
                   .opt_str("name", m.embedder.name)
                   .opt_str("digest", m.embedder.digest)
                   .u64("dim", m.embedder.dim)
                   .done());
  if (!embedder) return nullptr;
  // Both branches yield an owned reference: None needs Py_NewRef because the integer branch
  // creates a new object. It is made after the early return above, which would otherwise leak it.
  PyObject* top_k = m.recommended_top_k ? PyLong_FromUnsignedLong(*m.recommended_top_k)
                                        : Py_NewRef(Py_None);
  // The "signed" entry says only that the manifest carries a signature. Nothing is verified here,
  // so it is not a statement about the signature holding.
  return DictBuilder()
      .str("path", path)
      .str("pack_id", m.pack_id())
      .str("name", m.name)
      .str("version", m.version)
      .str("origin", m.origin)
      .opt_str("description", m.description)
      .opt_str("namespace", m.namespace_)
      .opt_str("content_digest", m.content_digest)
      .u64("corpus_rows", m.corpus_rows)
      .set("constitution", from_string_vec(m.constitution))
      .set("coverage", from_string_vec(m.coverage))
      .set("recommended_top_k", top_k)
      .opt_f64("recommended_min_similarity", m.recommended_min_similarity)
      .opt_str("publisher_pubkey", m.publisher_pubkey)
      .boolean("signed", m.signature.has_value())
      .opt_str("reembedded_from", m.reembedded_from)
      .set("embedder", embedder.release())
      .done();
}

// A bytes object only: a bytearray or another buffer is refused.
bool get_data(const Args& args, ByteView& out) {
  // The object is fetched unconverted so that its exact kind can be tested here. A null result is
  // passed on as a failure, with no second exception raised.
  PyObject* o = args.raw("data");
  if (!o) return false;
  if (!PyBytes_Check(o)) {
    // The message names the type that was passed, so a bytearray gives "'bytearray' object cannot
    // be converted to 'PyBytes'". The exception is set before fail() is called with the argument's
    // name.
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'",
                 Py_TYPE(o)->tp_name);
    return args.fail("data");
  }
  // PyBytes_AS_STRING and PyBytes_GET_SIZE do no type check of their own, so the test above must
  // come first. The pointer leads into the bytes object's own storage, which has to outlive the
  // view. The length is explicit, so zero bytes inside the data do not end it.
  out = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  return true;
}

// The arguments of seal_pack, converted in signature order.
struct SealArgs {
  std::string dest;
  // Filled in two stages: convert() writes what the caller gave, then fill_embedder() completes
  // the embedder part. py_seal_pack finally moves it into the engine call, after which it must not
  // be read.
  pack::PackManifest manifest;
  // These stay optional so that "left out" can be told from a given value when the fallbacks are
  // chosen.
  std::optional<std::string> ns, embedder_name, embedder_digest;
  std::optional<std::uint64_t> embedder_dim;
  std::optional<std::vector<std::string>> constitution, coverage;

  // Returns false at the first argument that fails, leaving the later ones unread, so with several
  // bad arguments the earliest in the chain is the one reported. Only dest_path gets the NUL
  // check, because only it becomes a file name, and a C path would end at the first NUL.
  bool convert(const Args& a) {
    pack::PackManifest& m = manifest;
    if (!a.get("dest_path", dest) || !no_embedded_nul(dest) || !a.get("name", m.name) ||
        !a.get("version", m.version) || !a.get("origin", m.origin) || !a.get("namespace", ns) ||
        !a.get("description", m.description) || !a.get("embedder_name", embedder_name) ||
        !a.get("embedder_digest", embedder_digest) || !a.get("embedder_dim", embedder_dim) ||
        !a.get("constitution", constitution) || !a.get("coverage", coverage) ||
        !a.get("recommended_top_k", m.recommended_top_k) ||
        !a.get("recommended_min_similarity", m.recommended_min_similarity)) {
      return false;
    }
    // The lists go through optional holders, so an argument left out leaves the manifest's own
    // initial value in place.
    if (constitution) m.constitution = std::move(*constitution);
    if (coverage) m.coverage = std::move(*coverage);
    return true;
  }

  // Each embedder field the caller left out comes from the store's recorded
  // identity; without one the dimension is the store's own.
  void fill_embedder(const std::optional<EmbedderIdentity>& recorded, std::size_t store_dim) {
    // Each field falls back by itself. With only embedder_name="x" given and a recorded identity
    // of dimension 384, the pack gets name "x", the recorded digest and dimension 384.
    pack::PackEmbedder& e = manifest.embedder;
    e.name = embedder_name ? embedder_name : (recorded ? recorded->name : std::nullopt);
    // The recorded digest is wrapped in an optional explicitly because a conditional expression
    // needs one common type for it and nullopt. With neither a given nor a recorded digest the
    // field stays empty.
    e.digest = embedder_digest ? embedder_digest
                               : (recorded ? std::optional<std::string>(recorded->digest)
                                           : std::nullopt);
    // The dimension always gets a value. With none given, a recorded 384 wins over a store
    // dimension of 768, and 768 is used only when no identity is recorded. The test is for
    // presence, so an explicit 0 is taken as given.
    e.dim = embedder_dim ? *embedder_dim : (recorded ? recorded->dim : store_dim);
  }
};

PyObject* py_seal_pack(PyKorvaneDB* self, const Args& args) {
  SealArgs a;
  // The lambda captures by reference, so it sees the converted fields whichever of the two call
  // arguments is evaluated first. A capture by value could copy them while still empty.
  return with_engine(self, a.convert(args), [&](KorvaneDB* db) -> PyObject* {
    // Two layers: the outer result tells whether the lookup failed, and the optional inside it
    // whether an identity is recorded. A store without one is not an error.
    auto recorded = db->embedder_identity();
    if (!recorded.ok()) return raise_error(recorded.error());
    // Must run before the next line, which moves the manifest away. The dict returned below is
    // therefore built from the sealed manifest and not from this one.
    a.fill_embedder(*recorded, db->embedding_dim());
    auto sealed = pack::seal_pack(*db, a.dest, std::move(a.manifest), a.ns);
    if (!sealed.ok()) return raise_error(sealed.error());
    return manifest_to_dict(*sealed, a.dest);
  });
}

PyObject* py_sign_pack(const Args& args) {
  std::string path, secret;
  // The secret key is not checked for NULs here, as it is not a file name; a key the engine
  // rejects comes back as an error from sign_pack.
  if (!args.get("path", path) || !no_embedded_nul(path) || !args.get("secret_key_hex", secret)) {
    return nullptr;
  }
  auto pk = pack::sign_pack(path, secret);
  if (!pk.ok()) return raise_error(pk.error());
  return from_string(*pk);
}

PyObject* py_read_pack_manifest(const Args& args) {
  std::string path;
  if (!args.get("path", path) || !no_embedded_nul(path)) return nullptr;
  auto m = pack::read_manifest(path);
  if (!m.ok()) return raise_error(m.error());
  return manifest_to_dict(*m, path);
}

PyObject* py_generate_pack_keypair(const Args&) {
  auto pair = pack::generate_pack_keypair();
  if (!pair.ok()) return raise_error(pair.error());
  // Both strings are held in Refs, so if one conversion fails the other is released on return.
  // PyTuple_Pack takes references of its own, which is why get() is used and not release().
  Ref sk(from_string(pair->first));
  Ref pk(from_string(pair->second));
  if (!sk || !pk) return nullptr;
  return PyTuple_Pack(2, sk.get(), pk.get());
}

PyObject* py_pubkey_of(const Args& args) {
  std::string secret;
  if (!args.get("secret_key_hex", secret)) return nullptr;
  auto pk = pack::pubkey_of(secret);
  if (!pk.ok()) return raise_error(pk.error());
  return from_string(*pk);
}

PyObject* py_sign_bytes(const Args& args) {
  std::string secret;
  ByteView data;
  // The view filled by get_data points into the caller's bytes object, so signing works on that
  // buffer directly and finishes before this call returns.
  if (!args.get("secret_key_hex", secret) || !get_data(args, data)) return nullptr;
  auto sig = pack::sign_bytes(secret, data);
  if (!sig.ok()) return raise_error(sig.error());
  return from_string(*sig);
}

PyObject* py_verify_bytes(const Args& args) {
  std::string pk, sig;
  ByteView data;
  if (!args.get("pubkey_hex", pk) || !get_data(args, data) || !args.get("signature_hex", sig)) {
    return nullptr;
  }
  auto ok = pack::verify_bytes(pk, data, sig);
  // ok.ok() tells whether the check could be carried out, and *ok is its verdict. Merging the two
  // would turn an error into a plain False.
  if (!ok.ok()) return raise_error(ok.error());
  return PyBool_FromLong(*ok);
}

const Signature kConvertPack("KorvaneDB", "convert_pack",
                             {{"src"}, {"dest"}, {"embedder_name"}},
                             "Write a copy of the pack at src re-embedded with the catalogue "
                             "model embedder_name to the new file dest and return its manifest. "
                             "The rows a mount of src serves are kept, with their rid and "
                             "text; the copy is unsigned.",
                             false);

PyObject* py_convert_pack(const Args& args) {
  std::string src, dest, model;
  // Each path is NUL-checked right after its own conversion, so a bad src is reported before dest
  // is looked at.
  if (!args.get("src", src) || !no_embedded_nul(src) || !args.get("dest", dest) ||
      !no_embedded_nul(dest) || !args.get("embedder_name", model)) {
    return nullptr;
  }
  auto m = pack::convert_pack(src, dest, model);
  if (!m.ok()) return raise_error(m.error());
  // The manifest returned is that of the new copy, so it is paired with dest and not with src.
  return manifest_to_dict(*m, dest);
}

}  // namespace

// Pairs each signature with its function as template arguments. seal_pack is the one entry made
// with method<>, since it alone reads an open store; the others go through function<> and never
// receive a self.
std::vector<MethodEntry> pack_methods() {
  return {
      function<kConvertPack, py_convert_pack>(METH_STATIC),
      method<kSealPack, py_seal_pack>(),
      function<kSignPack, py_sign_pack>(METH_STATIC),
      function<kReadPackManifest, py_read_pack_manifest>(METH_STATIC),
      function<kGeneratePackKeypair, py_generate_pack_keypair>(METH_STATIC),
      function<kPubkeyOf, py_pubkey_of>(METH_STATIC),
      function<kSignBytes, py_sign_bytes>(METH_STATIC),
      function<kVerifyBytes, py_verify_bytes>(METH_STATIC),
  };
}

}  // namespace korvane::py
