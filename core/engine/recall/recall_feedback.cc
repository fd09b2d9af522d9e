// Recall feedback. See engine/recall/recall_feedback.h.

#include "engine/recall/recall_feedback.h"

#include <optional>
#include <string>

#include "base/encryption.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/learning/ranking_labels.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

// The parameters are bound by number below, so the column list, the placeholders and the bind
// calls must change together.
constexpr std::string_view kInsertFeedback =
    "INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, score_at_retrieval, "
    "rank_at_retrieval, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The addition happens inside the statement, so no count is read first and a concurrent call's
// increment cannot be lost.
constexpr std::string_view kCountFeedback =
    "UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1";

}  // namespace

Status KorvaneDB::recall_feedback(const std::optional<std::string>& query_text,
                                  std::optional<std::span<const float>> query_embedding,
                                  std::string_view rid, std::string_view feedback,
                                  std::optional<double> score_at_retrieval,
                                  std::optional<std::int32_t> rank_at_retrieval) {
  const double now = now_secs();
  std::optional<std::string> stored_text = query_text;
  std::optional<Bytes> stored_vector;
  if (query_embedding) stored_vector = serialize_f32(*query_embedding);
  // Sealing comes before the write connection is taken, so encryption does not hold up other
  // writers, and a failure here returns with nothing stored. Text and vector are handled apart
  // because either may be absent.
  if (const EncryptionProvider* enc = encryption()) {
    if (stored_text) {
      KV_ASSIGN_OR_RETURN(stored_text, enc->encrypt_string(*stored_text));
    }
    if (stored_vector) {
      KV_ASSIGN_OR_RETURN(stored_vector, enc->encrypt_bytes(*stored_vector));
    }
  }
  {
    // The guard lives only to the end of this block. Recording the label inside it would ask for
    // the write connection while this call still held it.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement insert, guard->prepare(kInsertFeedback));
    KV_TRY(insert.bind_text(1, stored_text));
    KV_TRY(insert.bind_blob(2, stored_vector));
    KV_TRY(insert.bind_text(3, rid));
    KV_TRY(insert.bind_text(4, feedback));
    KV_TRY(insert.bind_double(5, score_at_retrieval));
    // Widens the rank to the bound type while keeping an absent rank absent, instead of turning it
    // into 0.
    KV_TRY(insert.bind_int64(6, rank_at_retrieval ? std::optional<std::int64_t>(*rank_at_retrieval)
                                                  : std::nullopt));
    KV_TRY(insert.bind_double(7, now));
    KV_TRY(insert.run());
    KV_ASSIGN_OR_RETURN(db::Statement count, guard->prepare(kCountFeedback));
    KV_TRY(count.run());
  }
  // The label takes the write connection itself; its failure never fails
  // the feedback.
  const std::int32_t polarity = feedback == kFeedbackIrrelevant ? kNegative : kPositive;
  (void)record_ranking_label(rid, kLabelExplicit, polarity, kExplicitLabelWeight);
  return ok_status();
}

}  // namespace korvane
