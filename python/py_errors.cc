#include "py_errors.h"

#include <mutex>

namespace korvane::py {

const char* const kExceptionNames[kExceptionCount] = {
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ProvenanceInconsistent",
    "RecallContended",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackSignatureInvalid",
    "PackNotMounted",
    "PhraseRouteUnavailableError",
    "SourceTurnMaintenanceRequiredError",
    "InvalidThreadTopicError",
};

namespace {

constexpr const char* kExceptionDocs[kExceptionCount] = {
    "The engine is saturated: the pending-operation queue or the vector delta index is at "
    "capacity. Nothing was written. Retry the identical call after backing off; keyed "
    "duplicates still resolve to their first write.",
    "A re-embedding cutover is in progress, so the correction was not applied. Retry it "
    "verbatim once the cutover completes.",
    "A re-embedding cutover is in progress, so the whole batch was deferred and nothing was "
    "written. Retry the identical batch once the cutover completes.",
    "An idempotency claim did not resolve to a hit, usually because the key was committed "
    "earlier with a different payload (the message names the existing rid). Some anomalous "
    "claim states say in the message that a retry can succeed.",
    "The idempotency key is empty, whitespace only or longer than allowed. Fix the key; a "
    "retry with the same key cannot succeed.",
    "The declared provenance of the write is internally inconsistent, so the provenance gate "
    "refused it. Fix the provenance; a retry as is cannot succeed.",
    "The recall lost a bounded race with concurrent corrections. The query is fine: retry it "
    "after a short back-off.",
    "The pack's vectors are not provably in this store's embedding space. Rebuild the pack "
    "with the host's embedder, or, when the store records no embedder identity at all, mount "
    "with allow_unverified_embedder=True.",
    "A pack with the same origin and version is already mounted. Unmount it or mount another "
    "version.",
    "The pack carries a signature that does not verify. There is no override; obtain the pack "
    "again from its publisher.",
    "An allowlist named a pack id that is not mounted. Nothing was searched or returned.",
    "The phrase route of thread recall is unavailable because the store is encrypted (its "
    "full-text index holds ciphertext). Drop the phrases or use an unencrypted store.",
    "The store's source-turn columns may not mirror their metadata, so strict chronological "
    "thread order cannot be guaranteed. Run maintain_source_turn_backfill until it reports "
    "completion, then retry.",
    "A thread-recall topic rid did not resolve to a visible topic synthesis row in the "
    "namespace. The message is the same whatever the cause.",
};

PyObject* g_classes[kExceptionCount] = {};
std::once_flag g_once[kExceptionCount];

int typed_index_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kIngestQueueFull: return 0;
    case ErrorKind::kCorrectionDeferredDuringReembed: return 1;
    case ErrorKind::kBatchDeferredDuringReembed: return 2;
    case ErrorKind::kIdempotencyConflict: return 3;
    case ErrorKind::kInvalidIdempotencyKey: return 4;
    case ErrorKind::kProvenanceInconsistent: return 5;
    case ErrorKind::kRecallContended: return 6;
    case ErrorKind::kPackEmbedderMismatch: return 7;
    case ErrorKind::kPackAlreadyMounted: return 8;
    case ErrorKind::kPackSignatureInvalid: return 9;
    case ErrorKind::kPackNotMounted: return 10;
    case ErrorKind::kCapabilityUnavailable: return 11;
    case ErrorKind::kMaintenanceRequired: return 12;
    case ErrorKind::kInvalidThreadTopic: return 13;
    default: return -1;
  }
}

}  // namespace

PyObject* exception_class(int i) {
  // The interpreter lock serialises callers; call_once keeps creation single
  // even if a future build runs without it.
  std::call_once(g_once[i], [i] {
    std::string qualified = std::string("korvanedb.") + kExceptionNames[i];
    g_classes[i] = PyErr_NewExceptionWithDoc(qualified.c_str(), kExceptionDocs[i],
                                             PyExc_RuntimeError, nullptr);
    if (!g_classes[i]) PyErr_Clear();
  });
  if (!g_classes[i]) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return g_classes[i];
}

PyObject* PyErrorState::raise() const {
  PyObject* cls = builtin;
  if (typed_index >= 0) {
    cls = exception_class(typed_index);
    if (!cls) return nullptr;
  }
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (!text) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

PyErrorState map_err(const Error& error) {
  PyErrorState s{typed_index_of(error.kind()), PyExc_RuntimeError, error.message()};
  if (error.kind() == ErrorKind::kMissingQuery) s.builtin = PyExc_ValueError;
  return s;
}

}  // namespace korvane::py
