// The targets of the engine's log records (see log.h), in one place, so a
// host filtering by target finds every component under the name it expects
// and two components never drift apart on the same name.
#pragma once

#include <string_view>

namespace korvane {

inline constexpr std::string_view kLogEngine = "korvanedb::engine";
inline constexpr std::string_view kLogRecord = "korvanedb::engine::record";
inline constexpr std::string_view kLogRecall = "korvanedb::engine::recall";
inline constexpr std::string_view kLogReplication = "korvanedb::replication";
// The recall cap warnings keep the short target hosts already filter on.
inline constexpr std::string_view kLogRecallCap = "korvanedb::recall";
inline constexpr std::string_view kLogStorage = "korvanedb::engine::storage";
inline constexpr std::string_view kLogIndices = "korvanedb::engine::indices";
inline constexpr std::string_view kLogLifecycle = "korvanedb::engine::lifecycle";
inline constexpr std::string_view kLogMaterializer = "korvanedb::engine::materializer";
inline constexpr std::string_view kLogMaterialize = "korvanedb::ingest::materialize";
inline constexpr std::string_view kLogGraphOps = "korvanedb::engine::graph_ops";
inline constexpr std::string_view kLogCognition = "korvanedb::engine::cognition";
inline constexpr std::string_view kLogEmbedder = "korvanedb::embedder";
inline constexpr std::string_view kLogEmbedderDownload = "korvanedb::embedder::download";
inline constexpr std::string_view kLogReembedRecovery = "korvanedb::reembed::recovery";

// Audit trails: decisions a host may want to review, not failures.
inline constexpr std::string_view kLogAuditGraph = "korvanedb::audit::graph";
inline constexpr std::string_view kLogAuditExtraction = "korvanedb::audit::extraction";
inline constexpr std::string_view kLogAuditImportance = "korvanedb::audit::importance";
inline constexpr std::string_view kLogAuditIngest = "korvanedb::audit::ingest";

}  // namespace korvane
