// The claim ledger: claim and edge writes, alias resolution, propositions,
// the claim and edge queries, and stated-claim attachment.

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "base/encryption.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/text_case.h"
#include "base/unicode_text.h"
#include "engine/graph/graph_ops.h"
#include "engine/store/savepoint.h"
#include "base/id.h"
#include "knowledge/entity_text.h"
#include "knowledge/extraction.h"
#include "knowledge/relations.h"
#include "knowledge/warrant.h"
#include "base/unix_time.h"
#include "base/debug_quoted.h"
#include "base/op_types.h"
#include "base/statuses.h"

namespace korvane {
namespace {

// The conflict key takes in extractor, polarity and namespace, so asserting and denying the same
// triple gives two rows, and so do two extractors stating it. Writing the same key again replaces
// weight, times, band, source and span in place, so the latest statement's details win over the
// earlier ones. The regime is a literal here and not a bound parameter.
constexpr std::string_view kUpsertClaimSql =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, modality, "
    "valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, "
    "span_start, span_end, namespace, proposition_id, regime_tag) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 'default') "
    "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
    "weight = excluded.weight, created_at = excluded.created_at, modality = excluded.modality, "
    "valid_from = excluded.valid_from, valid_to = excluded.valid_to, "
    "extractor_version = excluded.extractor_version, confidence_band = excluded.confidence_band, "
    "source_memory_rid = excluded.source_memory_rid, span_start = excluded.span_start, "
    "span_end = excluded.span_end, proposition_id = excluded.proposition_id, "
    "regime_tag = excluded.regime_tag";

// The insert names no extractor, polarity or namespace, so these take the table's defaults and the
// conflict key is in effect src, dst and rel_type among such rows. A repeated relation overwrites
// its one row, claim_id and hlc included, so the id that relate returns is the id stored.
constexpr std::string_view kRelateSql =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, hlc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
    "claim_id = excluded.claim_id, weight = excluded.weight, created_at = excluded.created_at, "
    "hlc = excluded.hlc";

// The claim writers' entity upsert: a known type replaces "unknown" once,
// every write counts one mention and moves last_seen.
constexpr std::string_view kUpsertEntitySql =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
    "ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = mention_count + 1, "
    "entity_type = CASE WHEN entities.entity_type = 'unknown' THEN ?2 ELSE entities.entity_type END";

// Stated-claim limits.
constexpr std::size_t kMaxStatedEndBytes = 128;
constexpr std::string_view kStatedVersion = "1.0";

// The caller holds the connection. The time is bound once and used for both first_seen and
// last_seen on insert; a conflict moves last_seen alone, so first_seen keeps the time of the first
// write.
Status upsert_entity(db::Connection& conn, std::string_view name, std::string_view type,
                     double now) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kUpsertEntitySql));
  KV_TRY(s.bind_text(1, name));
  KV_TRY(s.bind_text(2, type));
  KV_TRY(s.bind_double(3, now));
  return s.run();
}

// Runs one of resolve_alias's queries. A failed prepare, bind or step is reported just like a
// missing row, so a lookup that cannot be made falls through to the next query and in the end to
// the name itself, without failing the write that asked.
std::optional<std::string> alias_lookup(KorvaneDB& db, std::string_view sql, std::string_view name,
                                        std::string_view ns) {
  ConnGuard guard = db.conn();
  auto s = guard->prepare_cached(sql);
  if (!s.ok() || !s->bind_text(1, name).ok()) return std::nullopt;
  // The query on the default namespace has only ?1, and SQLite refuses to bind a parameter the
  // statement does not have. Without the count check that refusal would look like "no alias".
  if (s->parameter_count() >= 2 && !s->bind_text(2, ns).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  return s->column_text(0);
}

// Binds in the order of kUpsertClaimSql's placeholders, so a column added there must be added here
// at the same position. The caller holds the connection and has already obtained proposition_id
// from ensure_proposition.
Status write_claim_row(db::Connection& conn, const ClaimInput& c, const std::string& claim_id,
                       const std::string& src, const std::string& dst,
                       const std::string& proposition_id, double now) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kUpsertClaimSql));
  KV_TRY(s.bind_text(1, claim_id));
  KV_TRY(s.bind_text(2, src));
  KV_TRY(s.bind_text(3, dst));
  KV_TRY(s.bind_text(4, c.rel_type));
  KV_TRY(s.bind_double(5, c.weight));
  KV_TRY(s.bind_double(6, now));
  KV_TRY(s.bind_int64(7, c.polarity));
  KV_TRY(s.bind_text(8, c.modality));
  KV_TRY(s.bind_double(9, c.valid_from));
  KV_TRY(s.bind_double(10, c.valid_to));
  KV_TRY(s.bind_text(11, c.extractor));
  KV_TRY(s.bind_text(12, c.extractor_version));
  KV_TRY(s.bind_text(13, c.confidence_band));
  KV_TRY(s.bind_text(14, c.source_memory_rid));
  // Widens a span bound to the 64-bit type the bind takes while keeping an absent bound absent.
  // Turning it into 0 would claim a real position at the start of the text.
  auto span = [](const std::optional<std::int32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return *v;
  };
  KV_TRY(s.bind_int64(15, span(c.span_start)));
  KV_TRY(s.bind_int64(16, span(c.span_end)));
  KV_TRY(s.bind_text(17, c.ns));
  KV_TRY(s.bind_text(18, proposition_id));
  return s.run();
}

// Whether the ends of a claim may stand in the graph index.
struct GraphEnds {
  // Both default to true, so a caller of add_edge_to_graph that passes no ends, as relate does,
  // gets both names and the link.
  bool src = true;
  bool dst = true;
};

// The ends of a claim just written that the graph takes, by the test the
// index applies when it is built from the store. A name the live graph took
// beyond it would be linked to every later memory that mentions it (a year,
// a pronoun), though the next build would drop it again.
GraphEnds graph_ends(db::Connection& conn, std::string_view src, std::string_view dst) {
  return GraphEnds{GraphIndex::takes_name(conn, src), GraphIndex::takes_name(conn, dst)};
}

// The proposition, the claim row, the admitted entities and both summaries,
// under one hold of the write connection. Returns the ends the graph takes.
Result<GraphEnds> write_claim_locked(KorvaneDB& db, const ClaimInput& c,
                                     const std::string& claim_id, const std::string& src,
                                     const std::string& dst,
                                     const std::pair<std::string, std::string>& types,
                                     double now) {
  // Held to the end of the function, so the helpers below take the connection as an argument and
  // do not ask the handle for it again. It is free once this returns, before ingest_claim touches
  // the graph index.
  ConnGuard guard = db.conn();
  db::Connection& conn = *guard;
  // Comes first because the claim row stores the proposition's id.
  KV_ASSIGN_OR_RETURN(std::string proposition_id,
                      ensure_proposition(conn, src, c.rel_type, dst, c.ns, now));
  KV_TRY(write_claim_row(conn, c, claim_id, src, dst, proposition_id, now));
  // The claim row is kept whatever its ends are called, but only an admitted name gets an entity
  // row. For a claim from "Alice" to the bare number "42", the row holds both ends while the
  // upsert runs for "Alice" alone.
  if (graph::admit_entity(src)) KV_TRY(upsert_entity(conn, src, types.first, now));
  if (graph::admit_entity(dst)) KV_TRY(upsert_entity(conn, dst, types.second, now));
  // Asked after the claim row and the entity upserts, so the test runs against the store as this
  // write leaves it.
  const GraphEnds ends = graph_ends(conn, src, dst);
  const std::string_view regime = graph::kDefaultRegime;
  // Both summaries are derived from what is already written, so a failure is logged and the claim
  // still succeeds. Returning the error would tell the caller that a stored claim had failed. The
  // two are independent: the contest state is computed even when mobility was not.
  if (auto m = graph::compute_write_tier_mobility_conn(conn, proposition_id, regime); !m.ok()) {
    KV_LOG(kWarn, kLogGraphOps, "mobility recompute failed during claim ingest; reconciler will retry",
           {"proposition_id", proposition_id}, {"regime", regime},
           {"error", m.error().message()});
  }
  if (auto k = graph::compute_contest_state_conn(conn, proposition_id, regime); !k.ok()) {
    KV_LOG(kWarn, kLogGraphOps, "contest recompute failed during claim ingest; reconciler will retry",
           {"proposition_id", proposition_id}, {"regime", regime},
           {"error", k.error().message()});
  }
  return ends;
}

// The claim's link, when the graph takes both ends. Without it an end still
// counts as an entity when the write stored it as one, as a build would find.
void add_edge_to_graph(KorvaneDB& db, const std::string& src, const std::string& dst,
                       const std::pair<std::string, std::string>& types, double weight,
                       GraphEnds ends = {}) {
  // With both ends taken, two entities and the link go in. With src "Alice" admitted and dst a
  // bare number that the graph does not take, "Alice" alone is added and no link is made, since a
  // link needs both of its entities.
  const bool linked = ends.src && ends.dst;
  GraphOps::write(db, [&](GraphIndex& g) {
    if (linked || graph::admit_entity(src)) g.add_entity(src, types.first);
    if (linked || graph::admit_entity(dst)) g.add_entity(dst, types.second);
    if (linked) g.add_edge(src, dst, GraphIndex::link_weight(weight));
  });
}

nlohmann::json opt_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The order of the tests is the precedence: a denial wins over an end date, and an end date over
// an open conflict. With valid_to at 100, a reading at 150 gives historical, while readings at 50
// and at exactly 100 give superseded. Such a claim is not shown as conflicted even if its id is in
// the set.
std::string status_suggestion(std::int64_t polarity, const std::optional<double>& valid_to,
                              const std::string& claim_id,
                              const std::optional<std::string>& source_rid,
                              const std::set<std::string>& conflicted, double now) {
  if (polarity == -1) return std::string(kStatusNegative);
  if (valid_to) return std::string(now > *valid_to ? kStatusHistorical : kStatusSuperseded);
  // The set is matched against the claim's own id and against its source memory, so one open
  // conflict on a memory marks each claim drawn from it that reaches this test.
  if (conflicted.count(claim_id) || (source_rid && conflicted.count(*source_rid))) {
    return std::string(kStatusConflicted);
  }
  return std::string(kStatusActive);
}

// Folds ASCII letters only: "Paris" equals "PARIS", but names that differ in the case of an
// accented letter stay different here. The batch's duplicate check in attach_claims folds with
// lowercase_per_char instead.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

struct AttachMemory {
  std::string text;
  std::string ns;
  std::string status;
};

// Returns the memory with its text readable. The row is copied out in an inner scope so that the
// connection is released before the text is decrypted, and an unknown rid becomes a not-found
// error.
Result<AttachMemory> read_attach_memory(KorvaneDB& db, std::string_view rid) {
  std::optional<AttachMemory> m;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT text, namespace, consolidation_status FROM "
                                              "memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (row) m = AttachMemory{s.column_text(0), s.column_text(1), s.column_text(2)};
  }
  if (!m) return Error::not_found("memory " + std::string(rid));
  // A handle without encryption has the text stored as it is. Otherwise it must be decrypted
  // first, because attach_claims looks for the claim's names among the tokens of this text.
  if (db.encryption() != nullptr) {
    KV_ASSIGN_OR_RETURN(m->text, db.encryption()->decrypt_string(m->text));
  }
  return std::move(*m);
}

// The reason a stated claim is refused, or nothing.
std::optional<std::string> stated_claim_problem(const StatedClaim& c, std::string_view src,
                                                std::string_view dst,
                                                const std::optional<std::string>& rel,
                                                const std::vector<std::string>& tokens) {
  // This check has to stay ahead of any success: attach_claims dereferences the relation as soon
  // as no problem is reported, and this is what guarantees that it holds a value.
  if (!rel) return "relation must normalize to a snake_case token of at most 64 bytes starting with a letter";
  if (c.polarity != 1 && c.polarity != -1) return "polarity must be 1 (asserted) or -1 (denied)";
  if (src.empty() || dst.empty()) return "subject and object must be non-empty";
  // The limit counts bytes, not characters. In UTF-8, 64 two-byte letters make 128 bytes and pass,
  // while 65 make 130 and are refused.
  if (src.size() > kMaxStatedEndBytes || dst.size() > kMaxStatedEndBytes) {
    return "subject and object must be at most " + std::to_string(kMaxStatedEndBytes) + " bytes";
  }
  if (!graph::admit_entity(src)) {
    return "subject is not an admissible entity name (stopword, heading, possessive or bare number)";
  }
  // Only the object may be a plain value: "Alice" to "1990" can pass where "1990" to "Alice" is
  // refused at the subject.
  if (!graph::admit_entity(dst) && !graph::is_value_object(dst)) {
    return "object is neither an admissible entity name nor a value (a number, version or year)";
  }
  if (ascii_iequal(src, dst)) return "subject and object are the same entity";
  // Both ends are tested before the reason is built, so a caller whose subject and object are both
  // absent from the text learns of both in one answer and need not correct them in turn.
  std::vector<std::string> missing;
  if (!graph::entity_matches_text(src, tokens)) missing.push_back("subject " + debug_quoted(src));
  if (!graph::entity_matches_text(dst, tokens)) missing.push_back("object " + debug_quoted(dst));
  if (!missing.empty()) {
    std::string reason = "not grounded: " + missing[0];
    if (missing.size() > 1) reason += " and " + missing[1];
    return reason + " does not occur in the memory text";
  }
  return std::nullopt;
}

}  // namespace

// Looks in the claim's own namespace first, then in 'default', and returns the name unchanged when
// neither has an alias. It follows one step only: with "A" aliased to "B" and "B" to "C", the
// answer for "A" is "B". Each lookup takes the connection for itself.
std::string resolve_alias(KorvaneDB& db, std::string_view name, std::string_view ns) {
  if (auto c = alias_lookup(db,
                            "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND "
                            "namespace = ?2",
                            name, ns)) {
    return *c;
  }
  if (auto c = alias_lookup(db,
                            "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND "
                            "namespace = 'default'",
                            name, ns)) {
    return *c;
  }
  return std::string(name);
}

// Gives one id per (src, rel_type, dst, namespace), creating the row if needed. Polarity is not
// part of the key, so an assertion and its denial share a proposition. The caller holds the
// connection; created_at is used only when the row is new.
Result<std::string> ensure_proposition(db::Connection& conn, std::string_view src,
                                       std::string_view rel_type, std::string_view dst,
                                       std::string_view ns, double created_at) {
  constexpr std::string_view kSelect =
      "SELECT proposition_id FROM propositions WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 "
      "AND namespace = ?4";
  auto select = [&]() -> Result<std::optional<std::string>> {
    KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kSelect));
    KV_TRY(s.bind_text(1, src));
    KV_TRY(s.bind_text(2, rel_type));
    KV_TRY(s.bind_text(3, dst));
    KV_TRY(s.bind_text(4, ns));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  // A failed first read is not returned. The insert and the second read are tried anyway, and they
  // report the error if it persists.
  if (auto first = select(); first.ok() && first->has_value()) return std::move(**first);
  {
    KV_ASSIGN_OR_RETURN(db::Statement ins,
                        conn.prepare_cached("INSERT INTO propositions (proposition_id, src, "
                                            "rel_type, dst, namespace, created_at) VALUES (?1, "
                                            "?2, ?3, ?4, ?5, ?6) ON CONFLICT(src, rel_type, dst, "
                                            "namespace) DO NOTHING"));
    // The fresh id is discarded when the row already exists, since the insert then does nothing.
    KV_TRY(ins.bind_text(1, new_id()));
    KV_TRY(ins.bind_text(2, src));
    KV_TRY(ins.bind_text(3, rel_type));
    KV_TRY(ins.bind_text(4, dst));
    KV_TRY(ins.bind_text(5, ns));
    KV_TRY(ins.bind_double(6, created_at));
    KV_TRY(ins.run());
  }
  // Reads the id back instead of trusting the one just generated, so the caller gets the id of the
  // row that is actually stored, whoever inserted it.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> id, select());
  if (!id) return Error::database(db::kNoRowsMessage);
  return std::move(*id);
}

// Stores the claim, then brings the graph index up to date, then backfills memory links, and
// writes the op log last. An error at one step skips those after it, so an op is logged only for a
// claim whose row was written, but the rows already stored are not taken back here.
Result<std::string> ingest_claim(KorvaneDB& db, const ClaimInput& c) {
  KV_SPAN(span, kInfo, kLogGraphOps, "ingest_claim", {"src", c.src}, {"rel_type", c.rel_type},
         {"dst", c.dst}, {"namespace", c.ns}, {"polarity", c.polarity}, {"modality", c.modality},
         {"extractor", c.extractor}, {"confidence_band", c.confidence_band},
         {"weight", c.weight});
  const std::string claim_id = new_id();
  const double now = now_secs();
  // Resolved before anything is classified or stored, so the row, the proposition, the graph and
  // the logged payload all use the same canonical names. If "NYC" is an alias of "New York City",
  // claims stated under either name meet in one proposition.
  const std::string src = resolve_alias(db, c.src, c.ns);
  const std::string dst = resolve_alias(db, c.dst, c.ns);
  const auto types = graph::classify_with_relationship(src, dst, c.rel_type);
  KV_ASSIGN_OR_RETURN(const GraphEnds ends,
                      write_claim_locked(db, c, claim_id, src, dst, types, now));
  add_edge_to_graph(db, src, dst, types, c.weight, ends);
  KV_TRY(backfill_memory_entities_for(db, src, dst));
  // Absent bounds and an absent source are written as explicit nulls, so the keys are present in
  // every payload. created_at is the same value as in the claim row.
  nlohmann::json payload = {
      {"claim_id", claim_id},
      {"src", src},
      {"dst", dst},
      {"rel_type", c.rel_type},
      {"weight", c.weight},
      {"polarity", c.polarity},
      {"modality", c.modality},
      {"valid_from", opt_number(c.valid_from)},
      {"valid_to", opt_number(c.valid_to)},
      {"extractor", c.extractor},
      {"confidence_band", c.confidence_band},
      {"source_memory_rid",
       c.source_memory_rid ? nlohmann::json(*c.source_memory_rid) : nlohmann::json(nullptr)},
      {"namespace", c.ns},
      {"created_at", now}};
  KV_TRY(db.log_op(kOpClaim, claim_id, payload, std::nullopt));
  return claim_id;
}

// Unlike ingest_claim, this resolves no alias, makes no proposition and applies no admission test:
// the names are stored as given, and both get an entity row and a place in the graph.
Result<std::string> relate(KorvaneDB& db, std::string_view src, std::string_view dst,
                           std::string_view rel_type, double weight) {
  // An infinite weight would reach recall's graph proximity (and JSON) as
  // inf, and so would one beyond the float range of the graph's links;
  // SQLite stores NaN as NULL and refuses it with a raw constraint text.
  if (!std::isfinite(weight) || std::fabs(weight) > std::numeric_limits<float>::max()) {
    // As an example, 1e39 is a finite double but lies beyond the largest float, about 3.4e38, so
    // it is refused, and so is -1e39 through fabs.
    return Error::invalid_scalar("relate", "weight", weight);
  }
  // A peer applies no relation with an empty end: the edge would stay here
  // only, its op counted applied everywhere else.
  if (src.empty()) return Error::invalid_input("relate: src is empty");
  if (dst.empty()) return Error::invalid_input("relate: dst is empty");
  KV_SPAN(span, kInfo, kLogGraphOps, "relate", {"src", src}, {"dst", dst}, {"rel_type", rel_type},
         {"weight", weight});
  const std::string edge_id = new_id();
  const double now = now_secs();
  // Declared outside the block because the payload, built after the connection is released, must
  // carry the same stamp as the row.
  HlcBytes hlc{};
  const auto types = graph::classify_with_relationship(src, dst, rel_type);
  {
    ConnGuard guard = db.conn();
    // A host transaction could still be rolled back after this function returns. The rows would
    // vanish while the in-memory graph index kept the link.
    KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the graph index follows
    // The claim row and both entity upserts belong together. The release comes last, so an early
    // return through KV_TRY leaves the block with the savepoint unreleased.
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "relate"));
    KV_ASSIGN_OR_RETURN(const Hlc ticked, db.tick_hlc_on(*guard));
    hlc = ticked.encode();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kRelateSql));
    KV_TRY(s.bind_text(1, edge_id));
    KV_TRY(s.bind_text(2, src));
    KV_TRY(s.bind_text(3, dst));
    KV_TRY(s.bind_text(4, rel_type));
    KV_TRY(s.bind_double(5, weight));
    KV_TRY(s.bind_double(6, now));
    KV_TRY(s.bind_blob(7, hlc.data(), hlc.size()));
    KV_TRY(s.run());
    // Both upserts run without admit_entity, to match the graph update below, which takes both
    // ends too.
    KV_TRY(upsert_entity(*guard, src, types.first, now));
    KV_TRY(upsert_entity(*guard, dst, types.second, now));
    KV_TRY(sp.release());
  }
  // A manual claim: the graph takes both ends, whatever their names.
  add_edge_to_graph(db, std::string(src), std::string(dst), types, weight);
  KV_TRY(backfill_memory_entities_for(db, src, dst));
  nlohmann::json payload = {{"edge_id", edge_id},   {"src", src},
                            {"dst", dst},           {"rel_type", rel_type},
                            {"weight", weight},     {"created_at", now},
                            {"edge_hlc_hex", hex_lower(ByteView(hlc.data(), hlc.size()))}};
  KV_TRY(db.log_op(kOpRelate, edge_id, payload, std::nullopt));
  return edge_id;
}

// Lists the claims that have the entity at either end, newest first, each with a suggested status.
// The clock is read once, so all rows are judged against the same moment, and the open conflicts
// are collected first under the same hold of the connection.
Result<nlohmann::json> get_claims(KorvaneDB& db, std::string_view entity,
                                  const std::optional<std::string>& ns) {
  const double now = now_secs();
  ConnGuard guard = db.conn();
  std::set<std::string> conflicted;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT memory_a FROM conflicts WHERE status = "
                                              "'open' UNION SELECT memory_b FROM conflicts WHERE "
                                              "status = 'open'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      // A conflict side that is not text, such as NULL, is skipped, since it could match no claim
      // id or memory rid.
      if (s.column_type(0) == db::ColumnType::kText) conflicted.insert(s.column_text(0));
    }
  }
  std::string sql =
      "SELECT edge_id, src, dst, rel_type, weight, created_at, polarity, modality, valid_from, "
      "valid_to, extractor, confidence_band, source_memory_rid, namespace FROM edges WHERE "
      "(src = ?1 OR dst = ?1) AND tombstoned = 0";
  // Only fixed text is appended; the namespace itself is bound as ?2, and only when this clause is
  // there to take it. Without a namespace, claims from all of them are returned.
  if (ns) sql += " AND namespace = ?2";
  sql += " ORDER BY created_at DESC";
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(sql));
  KV_TRY(s.bind_text(1, entity));
  if (ns) KV_TRY(s.bind_text(2, *ns));
  nlohmann::json out = nlohmann::json::array();
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    const std::string claim_id = s.column_text(0);
    const std::int64_t polarity = s.column_int64(6);
    const std::optional<double> valid_to = s.column_opt_double(9);
    const std::optional<std::string> source = s.column_opt_text(12);
    nlohmann::json c = {
        {"claim_id", claim_id},
        {"src", s.column_text(1)},
        {"dst", s.column_text(2)},
        {"rel_type", s.column_text(3)},
        {"weight", s.column_double(4)},
        {"created_at", s.column_double(5)},
        {"polarity", polarity},
        {"modality", s.column_text(7)},
        {"valid_from", opt_number(s.column_opt_double(8))},
        {"valid_to", opt_number(valid_to)},
        {"extractor", s.column_text(10)},
        {"confidence_band", s.column_text(11)},
        {"source_memory_rid", source ? nlohmann::json(*source) : nlohmann::json(nullptr)},
        {"namespace", s.column_text(13)},
        {"status_suggestion",
         status_suggestion(polarity, valid_to, claim_id, source, conflicted, now)}};
    out.push_back(std::move(c));
  }
  return out;
}

// A plainer view than get_claims: no namespace filter, no fixed order and no status. Denied claims
// are not filtered out, and Edge is given no polarity to tell them apart. A row whose two ends are
// both the entity comes back once.
Result<std::vector<Edge>> get_edges(KorvaneDB& db, std::string_view entity) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT edge_id, src, dst, rel_type, weight FROM "
                                            "edges WHERE (src = ?1 OR dst = ?1) AND "
                                            "tombstoned = 0"));
  KV_TRY(s.bind_text(1, entity));
  std::vector<Edge> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back(Edge{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                       s.column_double(4)});
  }
  return out;
}

// Both lists start as JSON arrays, so an empty one is written as [] and not as null.
nlohmann::json AttachClaimsReport::to_json() const {
  nlohmann::json acc = nlohmann::json::array();
  for (const AcceptedClaim& a : accepted) {
    acc.push_back({{"claim_id", a.claim_id},
                   {"src", a.src},
                   {"rel_type", a.rel_type},
                   {"dst", a.dst},
                   {"polarity", a.polarity}});
  }
  nlohmann::json rej = nlohmann::json::array();
  for (const RejectedClaim& r : rejected) {
    rej.push_back({{"src", r.src}, {"rel_type", r.rel_type}, {"dst", r.dst}, {"reason", r.reason}});
  }
  return {{"memory_rid", memory_rid}, {"accepted", acc}, {"rejected", rej}};
}

// Works on two levels. Too many claims, a non-finite bound, or a memory that is missing or not
// active refuses the whole call before anything is stored. A problem with a single claim goes into
// the report and the loop moves on. An error while storing ends the call without a report, and
// claims ingested before it are not undone here.
Result<AttachClaimsReport> attach_claims(KorvaneDB& db, std::string_view memory_rid,
                                         const std::vector<StatedClaim>& claims) {
  if (claims.size() > kAttachClaimsCap) {
    return Error::invalid_input("attach_claims: " + std::to_string(claims.size()) +
                                " claims exceed the cap of " + std::to_string(kAttachClaimsCap));
  }
  // SQLite stores a NaN bound as NULL: a claim stated as ended would be kept
  // as holding for good. An infinite one would be kept here while its op
  // carries null (JSON has no infinity), so a peer would hold another claim.
  // Refused before any claim is stored, as a record's non-finite scalars are.
  for (const StatedClaim& c : claims) {
    if (c.valid_from && !std::isfinite(*c.valid_from)) {
      return Error::invalid_scalar("attach_claims", "valid_from", *c.valid_from);
    }
    if (c.valid_to && !std::isfinite(*c.valid_to)) {
      return Error::invalid_scalar("attach_claims", "valid_to", *c.valid_to);
    }
  }
  // Each stored claim reaches the graph index at once.
  KV_TRY(refuse_inside_host_transaction(db));
  KV_ASSIGN_OR_RETURN(AttachMemory memory, read_attach_memory(db, memory_rid));
  // A memory that was consolidated away, for example, takes no new claims.
  if (memory.status != kStatusActive) {
    return Error::invalid_input("attach_claims: memory " + std::string(memory_rid) + " is " +
                                memory.status + ", not active");
  }
  const std::vector<std::string> tokens = graph::tokenize(memory.text);
  const std::optional<double> event_time = memory_event_time_min(db, memory_rid);
  AttachClaimsReport report;
  report.memory_rid = std::string(memory_rid);
  // Keyed on the folded names, the normalized relation and the polarity. After "Alice" works_at
  // "Acme", the same relation from "alice" to "ACME" is a duplicate, but its denial with polarity
  // -1 is a claim of its own.
  std::set<std::tuple<std::string, std::string, std::string, std::int32_t>> seen;
  for (const StatedClaim& c : claims) {
    const std::string src(trim_unicode(c.src));
    const std::string dst(trim_unicode(c.dst));
    const std::optional<std::string> rel = graph::normalize_relation(c.rel_type);
    std::optional<std::string> problem = stated_claim_problem(c, src, dst, rel, tokens);
    // The order matters: only a claim without a problem is entered into the set, so a refused one
    // never makes a later claim a duplicate, and the relation is dereferenced only once it is
    // known to be there.
    if (!problem &&
        !seen.emplace(lowercase_per_char(src), *rel, lowercase_per_char(dst), c.polarity).second) {
      problem = "duplicate of an earlier claim in this batch";
    }
    if (problem) {
      // Reports the relation as the caller wrote it, because the normalized form may not exist for
      // a refused claim. The names are the trimmed ones.
      report.rejected.push_back(RejectedClaim{src, c.rel_type, dst, std::move(*problem)});
      continue;
    }
    ClaimInput in;
    in.src = src;
    in.rel_type = *rel;
    in.dst = dst;
    in.ns = memory.ns;
    in.polarity = c.polarity;
    // A start stated with the claim wins; otherwise the memory's earliest event time is used, and
    // if there is none the start stays open. The end has no such fallback.
    in.valid_from = c.valid_from ? c.valid_from : event_time;
    in.valid_to = c.valid_to;
    in.extractor = std::string(kExtractorStated);
    in.extractor_version = std::string(kStatedVersion);
    in.confidence_band = "high";
    in.source_memory_rid = std::string(memory_rid);
    KV_ASSIGN_OR_RETURN(std::string claim_id, ingest_claim(db, in));
    KV_TRY(link_memory_entity(db, memory_rid, src));
    KV_TRY(link_memory_entity(db, memory_rid, dst));
    // Runs when the claim is already stored and logged, so a failure here only warns and the claim
    // is still reported as accepted.
    if (Status mined = mine_relation_template(db, memory.text, src, *rel, dst, memory.ns);
        !mined.ok()) {
      KV_LOG(kWarn, kLogGraphOps, "relation template mining failed; claim kept",
             {"error", mined.error().message()});
    }
    report.accepted.push_back(AcceptedClaim{std::move(claim_id), src, *rel, dst, c.polarity});
  }
  return report;
}

}  // namespace korvane
