// The engine's one error type and the result wrapper every operation returns.
//
// An `Error` is a value: its kind (stable index, one of 51) and the display
// text built once from the kind's template and its fields. The display text is
// part of the external interface (hosts read it, the Python layer raises it
// unchanged), so every message is made by one factory below and nowhere else.
// Errors never travel as C++ exceptions inside the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane {

// Declaration order is the stable variant index.
enum class ErrorKind : std::uint8_t {
  kDatabase = 0,
  kDatabaseAt,
  kNoEmbedder,
  kMissingQuery,
  kSerialization,
  kNotFound,
  kSync,
  kInvalidHlc,
  kEncryption,
  kModelLoading,
  kInference,  // 10
  kSessionConflict,
  kInvalidEmbedding,
  kInvalidScalar,
  kSupersedeConflict,
  kSupersedeCycle,
  kChainTraversalLimit,
  kInvalidLinkEndpoints,
  kTextCorrectionUnsupported,
  kEmbedderDimensionChange,
  kEmbedderChange,  // 20
  kPackOpen,
  kPackManifestMissing,
  kPackManifestMalformed,
  kPackEmbedderMismatch,
  kPackAlreadyMounted,
  kPackNotMounted,
  kPackEncrypted,
  kPackDestinationExists,
  kPackConstitutionOverBudget,
  kPackSignatureInvalid,  // 30
  kIngestQueueFull,
  kCorrectionDeferredDuringReembed,
  kBatchDeferredDuringReembed,
  kConsolidationDeferredDuringReembed,
  kSynthesisAdmissionRefused,
  kRecordWithRidDeferredDuringReembed,
  kForgetDeferredDuringReembed,
  kVecIndexRebuildDeferred,
  kRecallContended,
  kNonAuthoritativeOrigin,  // 40
  kProvenanceInconsistent,
  kIdempotencyConflict,
  kInvalidIdempotencyKey,
  kReadYourWritesTimeout,
  kEmbeddingDimensionMismatch,
  kStaleGeneration,
  kInvalidInput,
  kCapabilityUnavailable,
  kMaintenanceRequired,
  kInvalidThreadTopic,  // 50
};

inline constexpr int kErrorKindCount = 51;

// The name of a kind as declared ("Database", "IngestQueueFull", ...).
std::string_view error_kind_name(ErrorKind kind);

// Shortest decimal text that reads back to `v`, never with an exponent;
// non-finite values are "NaN", "inf" and "-inf". Used wherever a message or a
// report writes a double.
std::string format_double(double v);

class Error {
 public:
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // InvalidEmbedding: index of the first non-finite element (absent for a
  // length mismatch).
  std::optional<std::size_t> element_index() const { return element_index_; }
  // IngestQueueFull: how long the caller should wait before retrying.
  std::uint64_t retry_after_ms() const { return retry_after_ms_; }
  // DatabaseAt: the failing open step's label; empty for other kinds.
  const std::string& label() const { return label_; }

  bool operator==(const Error& o) const { return kind_ == o.kind_ && message_ == o.message_; }

  // One factory per variant, arguments in the order the message uses them.
  static Error database(std::string_view db_message);
  static Error database_at(std::string_view label, std::string_view db_message);
  static Error no_embedder();
  static Error missing_query();
  static Error serialization(std::string_view json_message);
  static Error not_found(std::string_view rid);
  static Error sync(std::string_view reason);
  static Error invalid_hlc(std::string_view reason);
  static Error encryption(std::string_view reason);
  static Error model_loading(std::string_view reason);
  static Error inference(std::string_view reason);
  static Error session_conflict(std::string_view reason);
  static Error invalid_embedding(std::string_view op, std::string_view reason,
                                 std::optional<std::size_t> element_index = std::nullopt);
  static Error invalid_scalar(std::string_view op, std::string_view field, double value);
  static Error supersede_conflict(std::string_view rid, std::string_view successor,
                                  std::string_view link_id);
  static Error supersede_cycle(std::string_view source, std::string_view target);
  static Error chain_traversal_limit(std::uint64_t limit, std::string_view start_rid);
  static Error invalid_link_endpoints(std::string_view reason);
  static Error text_correction_unsupported(std::string_view rid);
  static Error embedder_dimension_change(std::uint64_t index_dim, std::uint64_t indexed,
                                         std::uint64_t candidate_dim);
  static Error embedder_change(const std::optional<std::string>& active_digest,
                               const std::optional<std::string>& candidate_digest,
                               std::uint64_t dim, std::uint64_t indexed);
  static Error pack_open(std::string_view path, std::string_view reason);
  static Error pack_manifest_missing(std::string_view path);
  static Error pack_manifest_malformed(std::string_view path, std::string_view reason);
  static Error pack_embedder_mismatch(std::string_view name, std::string_view reason);
  static Error pack_already_mounted(std::string_view pack_id, std::string_view path);
  static Error pack_not_mounted(std::string_view pack_id);
  static Error pack_encrypted(std::string_view path);
  static Error pack_destination_exists(std::string_view path);
  static Error pack_constitution_over_budget(std::uint64_t tokens, std::uint64_t budget);
  static Error pack_signature_invalid(std::string_view name, std::string_view reason);
  static Error ingest_queue_full(std::int64_t pending, std::int64_t max, std::uint64_t retry_ms);
  static Error correction_deferred_during_reembed(std::string_view rid);
  static Error batch_deferred_during_reembed(std::uint64_t inputs);
  static Error consolidation_deferred_during_reembed();
  static Error synthesis_admission_refused(std::string_view evidence_rid, std::uint64_t live,
                                           std::uint64_t cap);
  static Error record_with_rid_deferred_during_reembed(std::string_view rid);
  static Error forget_deferred_during_reembed(std::string_view rid);
  static Error vec_index_rebuild_deferred(std::string_view reason);
  static Error recall_contended(std::uint32_t attempts);
  static Error non_authoritative_origin(std::string_view op_type, std::string_view origin,
                                        std::string_view authoritative);
  static Error provenance_inconsistent(std::string_view stage, std::string_view reason);
  static Error idempotency_conflict(std::string_view ns, std::string_view existing_rid,
                                    std::string_view reason);
  static Error invalid_idempotency_key(std::string_view reason);
  static Error read_your_writes_timeout(std::string_view ns, std::uint64_t visible,
                                        std::uint64_t requested, std::uint64_t waited_ms);
  static Error embedding_dimension_mismatch(std::uint64_t expected, std::uint64_t got);
  static Error stale_generation(std::uint64_t current, std::uint64_t attempted);
  static Error invalid_input(std::string_view reason);
  static Error capability_unavailable(std::string_view capability, std::string_view reason);
  static Error maintenance_required(std::string_view pass, std::string_view reason);
  static Error invalid_thread_topic(std::string_view topic_rid);

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  std::string label_;
  std::optional<std::size_t> element_index_;
  std::uint64_t retry_after_ms_ = 0;
};

// The value of an operation or its error. Modelled on std::expected, which our
// C++20 toolchain lacks.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace korvane

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)

// Returns the error of a Status- or Result-valued expression from the
// enclosing function (whose return type must accept an Error).
#define KV_TRY(expr)                                   \
  do {                                                 \
    auto&& kv_try_result_ = (expr);                    \
    if (!kv_try_result_.ok()) {                        \
      return std::move(kv_try_result_).error();        \
    }                                                  \
  } while (0)

// Declares `lhs` from the value of a Result-valued expression, or returns its
// error: KV_ASSIGN_OR_RETURN(auto rows, read_rows(conn));
#define KV_ASSIGN_OR_RETURN(lhs, expr) \
  KV_ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_result_, __LINE__), lhs, expr)
#define KV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
