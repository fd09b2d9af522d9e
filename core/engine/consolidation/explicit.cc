// Syntheses over memories the caller names (see consolidate.h). Every check
// runs before anything is read or written; the loader then reads one member
// per short hold of the write connection and refuses anything that is not
// an active memory of the first member's namespace.
#include <algorithm>

#include "base/encryption.h"
#include "base/strict_columns.h"
#include "base/unicode_text.h"
#include "base/validate.h"
#include "engine/consolidation/consolidate.h"

namespace korvane::consolidate {
namespace {

// Counted in bytes, which equals characters here because valid_axis accepts only ASCII.
constexpr std::size_t kMaxAxisBytes = 64;

// Tests each byte against literal ranges, so the result does not depend on the locale, and any
// byte of a multi-byte UTF-8 character is refused. For example "topic_2" passes, "Topic" fails at
// its capital, and 65 letters fail on length before the scan.
bool valid_axis(std::string_view axis) {
  if (axis.empty() || axis.size() > kMaxAxisBytes) return false;
  return std::all_of(axis.begin(), axis.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The shared checks of the two caller-text entry points.
Status check_caller_cluster(std::string_view op, const KorvaneDB& db,
                            const std::vector<std::string>& source_rids, std::string_view text,
                            const std::optional<std::vector<float>>& embedding) {
  const std::string prefix(op);
  if (source_rids.empty()) return Error::invalid_input(prefix + ": source_rids is empty");
  if (trim_unicode(text).empty()) {
    return Error::invalid_input(prefix + ": text is empty — the caller owns the synthesis");
  }
  // A missing vector is valid input: the check is skipped and the empty optional travels on to
  // commit_consolidation. A given one is checked against the width of this store.
  if (embedding) KV_TRY(validate_embedding(op, *embedding, db.embedding_dim()));
  return ok_status();
}

// One row as stored: with encryption on, text and metadata are still sealed here, and
// load_cluster_members opens them.
struct StoredMember {
  std::string type;
  std::string text;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  std::string metadata;
  std::string ns;
  std::string status;
};

// The guard lives only until return, so the members of a cluster are read under separate holds and
// do not form one snapshot: another writer can change an earlier member while a later one is being
// read.
Result<StoredMember> read_member(KorvaneDB& db, const std::string& rid) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("SELECT type, text, created_at, importance, valence, "
                                            "half_life, metadata, namespace, consolidation_status "
                                            "FROM memories WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return Error::not_found("consolidate_cluster: memory " + rid + " not found");
  StoredMember m;
  // The indexes 0 to 8 follow the column order of the SELECT above; a column added or moved there
  // must be moved here too.
  KV_ASSIGN_OR_RETURN(m.type, db::strict_text(st, 0));
  KV_ASSIGN_OR_RETURN(m.text, db::strict_text(st, 1));
  KV_ASSIGN_OR_RETURN(m.created_at, db::strict_f64(st, 2));
  KV_ASSIGN_OR_RETURN(m.importance, db::strict_f64(st, 3));
  KV_ASSIGN_OR_RETURN(m.valence, db::strict_f64(st, 4));
  KV_ASSIGN_OR_RETURN(m.half_life, db::strict_f64(st, 5));
  KV_ASSIGN_OR_RETURN(m.metadata, db::strict_text(st, 6));
  KV_ASSIGN_OR_RETURN(m.ns, db::strict_text(st, 7));
  KV_ASSIGN_OR_RETURN(m.status, db::strict_text(st, 8));
  return m;
}

}  // namespace

// Returns the members in the order of rids, or the first error with no partial list. An empty list
// would give an empty result, so the callers refuse it beforehand. A repeated rid is loaded once
// per occurrence.
Result<std::vector<MemoryWithEmbedding>> load_cluster_members(KorvaneDB& db,
                                                              const std::vector<std::string>& rids) {
  std::vector<MemoryWithEmbedding> out;
  out.reserve(rids.size());
  for (const std::string& rid : rids) {
    KV_ASSIGN_OR_RETURN(StoredMember s, read_member(db, rid));
    // Status and namespace are checked before decryption, so a refused row is never opened.
    if (s.status != "active") {
      return Error::invalid_input("consolidate_cluster: memory " + rid + " is '" + s.status +
                                  "', not active — consolidating it again would orphan the first "
                                  "consolidation's members");
    }
    // The first member has nothing to be compared with, and the empty test also keeps front() off
    // an empty vector. With namespaces a, a, b the third read fails.
    if (!out.empty() && s.ns != out.front().namespace_) {
      return Error::invalid_input("consolidate_cluster: members span namespaces ('" +
                                  out.front().namespace_ + "' vs '" + s.ns + "' at " + rid +
                                  ") — a cluster must be consolidated within one namespace");
    }
    if (const EncryptionProvider* enc = db.encryption()) {
      KV_ASSIGN_OR_RETURN(s.text, enc->decrypt_string(s.text));
      KV_ASSIGN_OR_RETURN(s.metadata, enc->decrypt_string(s.metadata));
    }
    // The embedding stays unset, since read_member does not select the stored vector;
    // rows_to_memories in the scan pass does fill it.
    MemoryWithEmbedding m;
    m.rid = rid;
    m.type = std::move(s.type);
    m.text = std::move(s.text);
    m.created_at = s.created_at;
    m.importance = s.importance;
    m.valence = s.valence;
    m.half_life = s.half_life;
    // The row's own last access is not read, so creation time stands in for it.
    m.last_access = s.created_at;
    // Must follow decryption, as sealed text is not JSON. Parsing without exceptions yields a
    // discarded value on malformed text, which becomes an empty object instead of failing the
    // whole cluster.
    m.metadata = nlohmann::json::parse(s.metadata, nullptr, /*allow_exceptions=*/false);
    if (m.metadata.is_discarded()) m.metadata = nlohmann::json::object();
    m.namespace_ = std::move(s.ns);
    out.push_back(std::move(m));
  }
  return out;
}

Result<nlohmann::json> record_synthesis(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                        std::string_view text,
                                        const std::optional<std::vector<float>>& embedding,
                                        std::string_view axis, std::string_view granularity,
                                        const nlohmann::json& metadata,
                                        std::string_view idempotency_key) {
  if (source_rids.empty()) return Error::invalid_input("record_synthesis: source_rids is empty");
  if (trim_unicode(text).empty()) return Error::invalid_input("record_synthesis: text is empty");
  if (!valid_axis(axis)) {
    return Error::invalid_input(
        "record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' or '-'");
  }
  if (granularity != "atomic" && granularity != "rollup") {
    return Error::invalid_input("record_synthesis: granularity must be 'atomic' or 'rollup'");
  }
  if (!metadata.is_object() && !metadata.is_null()) {
    return Error::invalid_input("record_synthesis: metadata must be an object or null");
  }
  // The key is the synthesis's logical key: a blank one is stored here but
  // refused by every peer, which would keep the synthesis unverified there.
  if (is_blank(idempotency_key)) {
    return Error::invalid_input("record_synthesis: idempotency_key is empty or whitespace-only");
  }
  if (embedding) KV_TRY(validate_embedding("record_synthesis", *embedding, db.embedding_dim()));

  // std::unique drops only adjacent repeats, hence the sort: b, a, b becomes a, b. The caller's
  // order therefore has no effect, and the smallest rid is the one whose namespace the others must
  // match.
  std::vector<std::string> rids = source_rids;
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  KV_ASSIGN_OR_RETURN(std::vector<MemoryWithEmbedding> members, load_cluster_members(db, rids));
  // Filled by position: axis, granularity and key are all strings, so swapping them would still
  // compile.
  ExplicitSynthesisOptions options{std::string(axis), std::string(granularity), metadata,
                                   std::string(idempotency_key)};
  return commit_consolidation(db, members, text, embedding, /*additive=*/true, options);
}

// Takes the rids in the caller's order, and commits with additive false and no explicit options,
// as the scan pass does for the clusters it finds.
Result<nlohmann::json> consolidate_cluster(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                           std::string_view text,
                                           const std::optional<std::vector<float>>& embedding) {
  KV_TRY(check_caller_cluster("consolidate_cluster", db, source_rids, text, embedding));
  KV_ASSIGN_OR_RETURN(std::vector<MemoryWithEmbedding> members, load_cluster_members(db, source_rids));
  return commit_consolidation(db, members, text, embedding, /*additive=*/false, std::nullopt);
}

// Same path as consolidate_cluster, but commits with additive true; unlike record_synthesis it
// passes no axis, granularity, metadata or key.
Result<nlohmann::json> summarize_cluster(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                         std::string_view text,
                                         const std::optional<std::vector<float>>& embedding) {
  KV_TRY(check_caller_cluster("summarize_cluster", db, source_rids, text, embedding));
  KV_ASSIGN_OR_RETURN(std::vector<MemoryWithEmbedding> members, load_cluster_members(db, source_rids));
  return commit_consolidation(db, members, text, embedding, /*additive=*/true, std::nullopt);
}

}  // namespace korvane::consolidate
