/*
 * Turns engine errors into Python exceptions in two steps. map_err picks an exception from the
 * error's kind and keeps it with the message, without making any Python object;
 * PyErrorState::raise later builds the text and sets the exception. A kind maps either to a
 * builtin class or to an index into the typed classes, which exception_class creates on first use.
 * The names, the help texts, the created classes and the TypedClass values all share that index,
 * so a new class must take the same position in each list and raise kExceptionCount.
 */
#include "py_errors.h"

#include <mutex>

namespace korvane::py {

// The order must match TypedClass. The array has a fixed size, so one name too many fails to
// compile, but one too few leaves a null at the end, which exception_class would then try to join
// to a string.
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

// Each text becomes the __doc__ of the class at the same index. Neighbouring literals are joined,
// so only the commas separate entries: a dropped comma would merge two texts and move every later
// one to the wrong class.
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

// An entry is null until its class is made, and stays null if that failed. The reference stored
// here is not released, which is why exception_class can hand out borrowed pointers.
PyObject* g_classes[kExceptionCount] = {};
// One flag for each class, so raising one exception creates only that class.
std::once_flag g_once[kExceptionCount];

// Positions in kExceptionNames.
enum TypedClass : int {
  // Numbering starts at 0 and follows the list, so kRecallContended is 6 and kExceptionNames[6] is
  // "RecallContended".
  kBackpressure,
  kCorrectionDeferredDuringReembed,
  kBatchDeferredDuringReembed,
  kIdempotencyConflict,
  kInvalidIdempotencyKey,
  kProvenanceInconsistent,
  kRecallContended,
  kPackEmbedderMismatch,
  kPackAlreadyMounted,
  kPackSignatureInvalid,
  kPackNotMounted,
  kPhraseRouteUnavailableError,
  kSourceTurnMaintenanceRequiredError,
  kInvalidThreadTopicError,
};
// The last value is 13, and 13 + 1 matches the 14 classes. This checks the count only; two entries
// in swapped order would still pass.
static_assert(kInvalidThreadTopicError + 1 == kExceptionCount);

// The exception an engine error raises: one of the typed classes, or a
// builtin. Every kind is listed and there is no default case, so a new kind
// fails to compile here until it is given its exception.
struct ExceptionChoice {
  int typed_index;    // index into the typed classes, or -1
  PyObject* builtin;  // used when typed_index is -1
};

// Index 0 is a real class, Backpressure, so "no typed class" has to be -1 and cannot be 0.
ExceptionChoice typed(TypedClass i) { return {i, nullptr}; }
// The PyExc_ classes live as long as the interpreter, so the pointer is kept as borrowed and no
// reference is counted.
ExceptionChoice builtin(PyObject* cls) { return {-1, cls}; }

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
ExceptionChoice exception_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kDatabase: return builtin(PyExc_RuntimeError);
    case ErrorKind::kDatabaseAt: return builtin(PyExc_RuntimeError);
    case ErrorKind::kNoEmbedder: return builtin(PyExc_RuntimeError);
    // The one kind that raises ValueError. All the others raise RuntimeError or a typed class
    // derived from it, so a Python caller that catches RuntimeError misses only this one.
    case ErrorKind::kMissingQuery: return builtin(PyExc_ValueError);
    case ErrorKind::kSerialization: return builtin(PyExc_RuntimeError);
    case ErrorKind::kNotFound: return builtin(PyExc_RuntimeError);
    case ErrorKind::kSync: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInvalidHlc: return builtin(PyExc_RuntimeError);
    case ErrorKind::kEncryption: return builtin(PyExc_RuntimeError);
    case ErrorKind::kModelLoading: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInference: return builtin(PyExc_RuntimeError);
    case ErrorKind::kSessionConflict: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInvalidEmbedding: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInvalidScalar: return builtin(PyExc_RuntimeError);
    case ErrorKind::kSupersedeConflict: return builtin(PyExc_RuntimeError);
    case ErrorKind::kSupersedeCycle: return builtin(PyExc_RuntimeError);
    case ErrorKind::kChainTraversalLimit: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInvalidLinkEndpoints: return builtin(PyExc_RuntimeError);
    case ErrorKind::kTextCorrectionUnsupported: return builtin(PyExc_RuntimeError);
    case ErrorKind::kEmbedderDimensionChange: return builtin(PyExc_RuntimeError);
    case ErrorKind::kEmbedderChange: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackOpen: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackManifestMissing: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackManifestMalformed: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackEmbedderMismatch: return typed(kPackEmbedderMismatch);
    case ErrorKind::kPackAlreadyMounted: return typed(kPackAlreadyMounted);
    case ErrorKind::kPackNotMounted: return typed(kPackNotMounted);
    case ErrorKind::kPackEncrypted: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackDestinationExists: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackConstitutionOverBudget: return builtin(PyExc_RuntimeError);
    case ErrorKind::kPackSignatureInvalid: return typed(kPackSignatureInvalid);
    // The names differ here: a full ingest queue is what Python sees as Backpressure.
    case ErrorKind::kIngestQueueFull: return typed(kBackpressure);
    case ErrorKind::kCorrectionDeferredDuringReembed:
      return typed(kCorrectionDeferredDuringReembed);
    case ErrorKind::kBatchDeferredDuringReembed: return typed(kBatchDeferredDuringReembed);
    // Among the operations deferred by a re-embedding, only corrections and batches have classes
    // of their own. This kind and the other deferred ones raise plain RuntimeError, so a caller
    // can tell them apart only by the message.
    case ErrorKind::kConsolidationDeferredDuringReembed: return builtin(PyExc_RuntimeError);
    case ErrorKind::kSynthesisAdmissionRefused: return builtin(PyExc_RuntimeError);
    case ErrorKind::kRecordWithRidDeferredDuringReembed: return builtin(PyExc_RuntimeError);
    case ErrorKind::kForgetDeferredDuringReembed: return builtin(PyExc_RuntimeError);
    case ErrorKind::kVecIndexRebuildDeferred: return builtin(PyExc_RuntimeError);
    case ErrorKind::kRecallContended: return typed(kRecallContended);
    case ErrorKind::kNonAuthoritativeOrigin: return builtin(PyExc_RuntimeError);
    case ErrorKind::kProvenanceInconsistent: return typed(kProvenanceInconsistent);
    case ErrorKind::kIdempotencyConflict: return typed(kIdempotencyConflict);
    case ErrorKind::kInvalidIdempotencyKey: return typed(kInvalidIdempotencyKey);
    case ErrorKind::kReadYourWritesTimeout: return builtin(PyExc_RuntimeError);
    case ErrorKind::kEmbeddingDimensionMismatch: return builtin(PyExc_RuntimeError);
    case ErrorKind::kStaleGeneration: return builtin(PyExc_RuntimeError);
    case ErrorKind::kInvalidInput: return builtin(PyExc_RuntimeError);
    case ErrorKind::kCapabilityUnavailable: return typed(kPhraseRouteUnavailableError);
    case ErrorKind::kMaintenanceRequired: return typed(kSourceTurnMaintenanceRequiredError);
    case ErrorKind::kInvalidThreadTopic: return typed(kInvalidThreadTopicError);
  }
  // Only a value outside the enumeration reaches here.
  return builtin(PyExc_RuntimeError);
}
#pragma GCC diagnostic pop

}  // namespace

// The index is not checked, so i must lie between 0 and kExceptionCount - 1.
PyObject* exception_class(int i) {
  // The interpreter lock serialises callers; call_once keeps creation single
  // even if a future build runs without it.
  std::call_once(g_once[i], [i] {
    // Python needs the dotted form: the part before the last dot becomes __module__ and the rest
    // the class name, as in "korvanedb.Backpressure".
    std::string qualified = std::string("korvanedb.") + kExceptionNames[i];
    // With RuntimeError as the base, code that catches RuntimeError also catches each typed class.
    g_classes[i] = PyErr_NewExceptionWithDoc(qualified.c_str(), kExceptionDocs[i],
                                             PyExc_RuntimeError, nullptr);
    // The original error is dropped in favour of the fixed message below. Returning normally also
    // marks the flag as done, so a failed creation is not tried again.
    if (!g_classes[i]) PyErr_Clear();
  });
  // This stands outside call_once so that each later call for a class that could not be made sets
  // the error too, and not just the first.
  if (!g_classes[i]) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return g_classes[i];
}

PyObject* PyErrorState::raise() const {
  PyObject* cls = builtin;
  if (typed_index >= 0) {
    // If the class cannot be had, its own RuntimeError is already pending and is raised in place
    // of the engine's error.
    cls = exception_class(typed_index);
    if (!cls) return nullptr;
  }
  // With "replace", bytes that are not valid UTF-8 become U+FFFD, so a damaged message cannot hide
  // the engine's error behind a decoding error. Passing the length keeps any text after a NUL.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (!text) return nullptr;
  // PyErr_SetObject takes its own references, so text is released right after. The class is
  // borrowed and must not be released.
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

// The message is kept as a string of its own, so the returned state can outlive the engine's error
// and be raised later.
PyErrorState map_err(const Error& error) {
  const ExceptionChoice choice = exception_for(error.kind());
  return PyErrorState{choice.typed_index, choice.builtin, error.message()};
}

}  // namespace korvane::py
