// Entities and memory-entity links, extraction-time claim ingestion, learned
// relation templates, and the co-occurrence and attribute-claim passes.

#include "engine/graph/graph_ops.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/encryption.h"
#include "base/log.h"
#include "base/text_case.h"
#include "engine/graph/entity_rows.h"
#include "engine/sessions/source_turns.h"
#include "engine/store/savepoint.h"
#include "knowledge/attribute_claims.h"
#include "knowledge/entity_text.h"
#include "knowledge/extraction.h"
#include "knowledge/relations.h"
#include "knowledge/templates.h"
#include "knowledge/token_case.h"
#include "base/unix_time.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

constexpr std::string_view kExtractedVersion = "1.0";
constexpr std::string_view kAttrValueVersion = "0.1.0";
// Entity search over-fetches, then keeps the names the graph index holds.
constexpr std::uint64_t kSearchMinFetch = 10000;
constexpr std::uint64_t kSearchFetchFactor = 20;
// Memories the attribute-claim pass reads per run, newest first.
constexpr std::int64_t kAttributeMemories = 500;
// A phrasing becomes an active template once this many pairs support it.
constexpr std::int64_t kTemplateActivePairs = 2;

using Pair = std::pair<std::string, std::string>;  // (rid, entity name)

// Drops the news of whether the row was new, because write_links mirrors every pair in the graph
// either way.
Status write_link(db::Connection& conn, std::string_view rid, std::string_view name) {
  KV_TRY(link_memory_entity(conn, rid, name));
  return Status();
}

// Writes the links, then mirrors them in the graph index once all are in.
Status write_links(KorvaneDB& db, const std::vector<Pair>& pairs) {
  // Returns before the host-transaction check, so a call with nothing to link succeeds even inside
  // a host's transaction.
  if (pairs.empty()) return Status();
  {
    ConnGuard guard = db.conn();
    // If the host rolled back later, the link rows would vanish from the store while the graph
    // index kept them. The check comes before the first insert, so a refusal leaves nothing
    // written.
    KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the graph index follows
    for (const auto& [rid, name] : pairs) KV_TRY(write_link(*guard, rid, name));
  }
  // Runs after the block above has released the connection, and only when every insert succeeded,
  // so the graph does not gain a link whose row failed.
  GraphOps::write(db, [&](GraphIndex& g) {
    for (const auto& [rid, name] : pairs) g.link_memory(rid, name);
  });
  return Status();
}

// Whether a live claim of the triple exists in the namespace; with an
// extractor, only that extractor's rows count. A failed query counts as none.
bool claim_present(KorvaneDB& db, const graph::RelationCandidate& c, std::string_view ns,
                   std::optional<std::string_view> extractor) {
  ConnGuard guard = db.conn();
  // Polarity is not compared, so presence is a matter of the triple and the namespace alone.
  // Tombstoned rows are left out, which lets a triple whose rows are all tombstoned be written
  // again.
  std::string sql =
      "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
      "namespace = ?4 AND tombstoned = 0";
  // The parameter is added only together with its condition, and the bind below follows the same
  // test, because SQLite refuses to bind a parameter the statement does not have.
  if (extractor) sql += " AND extractor = ?5";
  auto s = guard->prepare_cached(sql);
  // Counting a failure as absent means the candidate goes on to ingest_claim, whose upsert updates
  // an existing row of the same claim.
  if (!s.ok()) return false;
  if (!s->bind_text(1, c.src).ok() || !s->bind_text(2, c.rel_type).ok() ||
      !s->bind_text(3, c.dst).ok() || !s->bind_text(4, ns).ok()) {
    return false;
  }
  if (extractor && !s->bind_text(5, *extractor).ok()) return false;
  auto row = s->step();
  return row.ok() && *row && s->column_int64(0) > 0;
}

// Takes the connection for callers that do not hold it. Code that already does calls
// active_relation_templates_on directly.
std::vector<graph::RelationTemplate> active_relation_templates(KorvaneDB& db, std::string_view ns) {
  ConnGuard guard = db.conn();
  return active_relation_templates_on(*guard, ns);
}

// A candidate the ingestion would go on to check against the store: the
// checks that need no read come first.
bool admissible_candidate(const graph::RelationCandidate& c) {
  // The two ends are judged differently: the subject must be acceptable as an entity name, while
  // the object is judged together with the relation, since some relations take a plain value
  // there.
  return !graph::is_rejected_entity_name(c.src) &&
         graph::relation_admits_value_object(c.rel_type, c.dst);
}

// The names relations are looked for between: the entities, then the
// values the text mentions.
std::vector<std::string> relation_ends(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> all = names;
  // A text of thousands of numbers gives as many values: no linear look per value.
  std::unordered_set<std::string> seen(names.begin(), names.end());
  for (std::string& v : graph::extract_value_candidates(text)) {
    // The set starts out with the entity names, so a value that is also an entity is not listed
    // twice. The insert copies the string, which leaves it free to be moved into the list
    // afterwards.
    if (seen.insert(v).second) all.push_back(std::move(v));
  }
  return all;
}

}  // namespace

std::vector<graph::RelationTemplate> active_relation_templates_on(db::Connection& conn,
                                                                  std::string_view ns) {
  std::vector<graph::RelationTemplate> out;
  // The cap keeps the phrasings with the most supporting pairs, and sorting ties by phrase keeps
  // the choice stable between calls.
  auto s = conn.prepare_cached(
      "SELECT phrase, rel_type FROM learned_relation_patterns WHERE namespace = ?1 AND "
      "active = 1 ORDER BY pair_count DESC, phrase ASC LIMIT ?2");
  if (!s.ok() || !s->bind_text(1, ns).ok() ||
      !s->bind_int64(2, static_cast<std::int64_t>(kTemplateCap)).ok()) {
    // A failed read looks the same as a namespace without templates: callers get an empty list and
    // extraction goes on with the heuristics alone.
    return out;
  }
  while (true) {
    auto row = s->step();
    if (!row.ok() || !*row) break;
    // SQLite does not force a column to hold its declared type, so a row whose phrase or relation
    // is not text is passed over without ending the read.
    if (s->column_type(0) != db::ColumnType::kText || s->column_type(1) != db::ColumnType::kText) {
      continue;
    }
    out.push_back(graph::RelationTemplate{s->column_text(0), s->column_text(1)});
  }
  return out;
}

namespace {

// The memory's earliest event time, read on the write connection only when
// a claim is about to be written: most texts yield no claim, and every
// hold of that connection is one a writer may wait behind.
class LazyEventTime {
 public:
  // Only the first call reads the store; later calls return the same value whatever rid they pass.
  // One object must therefore serve one memory only.
  const std::optional<double>& get(KorvaneDB& db, std::string_view rid) {
    if (!read_) {
      value_ = memory_event_time_min(db, rid);
      read_ = true;
    }
    return value_;
  }

 private:
  // Kept apart from the value because having no event time is a valid answer. Testing the value
  // alone would repeat the read for each claim of such a memory.
  bool read_ = false;
  std::optional<double> value_;
};

// Writes the surviving candidates of one extractor; the number written.
std::uint64_t ingest_candidates(KorvaneDB& db, const std::vector<graph::RelationCandidate>& cands,
                                std::string_view rid, std::string_view ns,
                                LazyEventTime& valid_from,
                                std::string_view extractor, bool per_extractor_presence) {
  std::uint64_t written = 0;
  for (const graph::RelationCandidate& c : cands) {
    if (!admissible_candidate(c)) continue;
    // With per-extractor presence, only this extractor's own earlier claim blocks the write, so a
    // manual claim on the same triple does not. Without it, a live claim from any extractor does.
    const std::optional<std::string_view> only =
        per_extractor_presence ? std::optional<std::string_view>(extractor) : std::nullopt;
    // Checked for each candidate right before its write, so a triple that occurs twice in the list
    // finds the row its first occurrence has just written.
    if (claim_present(db, c, ns, only)) continue;
    ClaimInput in;
    in.src = c.src;
    in.rel_type = c.rel_type;
    in.dst = c.dst;
    in.ns = std::string(ns);
    in.polarity = c.polarity;
    in.modality = c.modality;
    // Placed after both checks, so a text whose candidates are all refused or already present
    // never costs this read.
    in.valid_from = valid_from.get(db, rid);
    in.extractor = std::string(extractor);
    in.extractor_version = std::string(kExtractedVersion);
    in.confidence_band = c.confidence_band;
    in.source_memory_rid = std::string(rid);
    // A claim that fails is left out of the count and the remaining candidates still get their
    // turn.
    if (ingest_claim(db, in).ok()) ++written;
  }
  return written;
}

}  // namespace

// ------------------------------------------------------------ extraction

bool graph_extraction_available() { return true; }

std::vector<std::string> extract_entities_for(KorvaneDB& db, std::string_view text) {
  ConnGuard guard = db.conn();
  return extract_entities_on(*guard, text);
}

// Code is cut out of the text first, so names that occur only inside code do not become entities.
// The connection is needed for the lexicon, not for the text.
std::vector<std::string> extract_entities_on(db::Connection& conn, std::string_view text) {
  const std::string stripped = graph::strip_code(text);
  return graph::extract_heuristic_entities_inner(stripped, graph::lexicon_on(conn));
}

std::uint64_t ingest_extracted_claims_counted(KorvaneDB& db, std::string_view rid,
                                              std::string_view text, std::string_view ns,
                                              const std::vector<std::string>& names) {
  // Shared by both passes, so the event time is read at most once for the memory even when
  // heuristics and templates both write claims.
  LazyEventTime valid_from;
  const std::vector<std::string> all = relation_ends(text, names);
  // The heuristics must run before the templates. The learned pass skips a triple that any
  // extractor already holds, including those just written here, so it adds only what the
  // heuristics missed. In the other order, the heuristic pass would look only for its own rows and
  // write the same triples a second time.
  std::uint64_t written =
      ingest_candidates(db, graph::extract_heuristic_relations(text, all), rid, ns, valid_from,
                        kExtractorHeuristic, true);
  const std::vector<graph::RelationTemplate> templates = active_relation_templates(db, ns);
  if (!templates.empty()) {
    written += ingest_candidates(db, graph::extract_learned_relations(text, all, templates), rid,
                                 ns, valid_from, kExtractorLearned, false);
  }
  return written;
}

void ingest_extracted_claims(KorvaneDB& db, std::string_view rid, std::string_view text,
                             std::string_view ns, const std::vector<std::string>& extracted) {
  (void)ingest_extracted_claims_counted(db, rid, text, ns, extracted);
}

bool extraction_may_claim(db::Connection& conn, std::string_view text, std::string_view ns,
                          const std::vector<std::string>& names) {
  // Follows the same steps as ingest_extracted_claims_counted, with the same ends, extractors and
  // admission test, but writes nothing and stops at the first hit. It does not look for existing
  // claims, so true means a claim is possible, not that one will be written. A change to the
  // candidates there has to be made here as well.
  const std::vector<std::string> all = relation_ends(text, names);
  for (const graph::RelationCandidate& c : graph::extract_heuristic_relations(text, all)) {
    if (admissible_candidate(c)) return true;
  }
  // Read only when the heuristics found nothing, since their answer needs no store access.
  const std::vector<graph::RelationTemplate> templates = active_relation_templates_on(conn, ns);
  if (templates.empty()) return false;
  for (const graph::RelationCandidate& c : graph::extract_learned_relations(text, all, templates)) {
    if (admissible_candidate(c)) return true;
  }
  return false;
}

// ------------------------------------------------- entities and links

Result<std::vector<Entity>> search_entities(KorvaneDB& db, const std::optional<std::string>& pattern,
                                            const std::optional<std::string>& entity_type,
                                            std::uint64_t limit) {
  if (limit == 0) return std::vector<Entity>();
  // Multiplying a very large limit by 20 would wrap around to a small number, so it is held at the
  // maximum instead.
  const std::uint64_t scaled = limit > std::numeric_limits<std::uint64_t>::max() / kSearchFetchFactor
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit * kSearchFetchFactor;
  // A limit of 10 fetches 200 rows (10 × 20, below the 10000 floor), a limit of 1000 fetches
  // 10000, and a limit of 20000 fetches 20000. The last cap keeps the number within the signed
  // 64-bit value that is bound to LIMIT.
  const std::uint64_t fetch =
      std::min<std::uint64_t>(std::min(std::max(limit, kSearchMinFetch), scaled),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  std::string sql =
      "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities";
  std::vector<std::string> where;
  // The parameters are numbered, so each value keeps its position when a filter is absent: with
  // only a type given, the statement uses ?2 and ?3 and ?1 is never bound.
  if (pattern) where.push_back("name LIKE ?1");
  if (entity_type) where.push_back("entity_type = ?2");
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY last_seen DESC LIMIT ?3";
  std::vector<Entity> rows;
  std::unordered_set<std::string> known;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare(sql));
    // Matches the pattern anywhere in the name. A % or _ inside it acts as a LIKE wildcard.
    if (pattern) KV_TRY(s.bind_text(1, "%" + *pattern + "%"));
    if (entity_type) KV_TRY(s.bind_text(2, *entity_type));
    KV_TRY(s.bind_int64(3, static_cast<std::int64_t>(fetch)));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.push_back(Entity{s.column_text(0), s.column_text(1), s.column_double(2),
                            s.column_double(3), s.column_int64(4)});
    }
    // The names are copied out, so the filtering below needs neither the connection nor the graph.
    GraphOps::read(db, [&](const GraphIndex& g) { known.insert(g.names().begin(), g.names().end()); });
  }
  std::vector<Entity> out;
  // Rows arrive with the latest sighting first, and the loop stops as soon as enough known names
  // are found. When few of the fetched names are in the graph, the result is shorter than the
  // limit.
  for (Entity& e : rows) {
    if (out.size() >= limit) break;
    if (known.count(e.name)) out.push_back(std::move(e));
  }
  return out;
}

Status link_memory_entity(KorvaneDB& db, std::string_view memory_rid, std::string_view entity_name) {
  return write_links(db, {Pair(std::string(memory_rid), std::string(entity_name))});
}

Result<std::uint64_t> backfill_memory_entities(KorvaneDB& db) {
  // Compares every entity with every active memory by tokens. Names and texts are read in full
  // first, so decryption and matching run without holding the connection.
  std::vector<std::string> names;
  std::vector<Pair> memories;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare("SELECT name FROM entities"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      names.push_back(s.column_text(0));
    }
    // Without entities nothing can match, so the memories are not read at all.
    if (names.empty()) return std::uint64_t{0};
    KV_ASSIGN_OR_RETURN(db::Statement m,
                        guard->prepare("SELECT rid, text FROM memories WHERE "
                                       "consolidation_status = 'active'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, m.step());
      if (!row) break;
      memories.emplace_back(m.column_text(0), m.column_text(1));
    }
  }
  if (db.encryption() != nullptr) {
    for (auto& [rid, text] : memories) {
      // One text that cannot be decrypted ends the whole pass with its error, before any link is
      // written.
      KV_ASSIGN_OR_RETURN(text, db.encryption()->decrypt_string(text));
    }
  }
  // Each name is tokenized once here and not again for every memory.
  std::vector<std::vector<std::string>> name_tokens;
  for (const std::string& n : names) name_tokens.push_back(graph::tokenize(n));
  std::vector<Pair> pairs;
  for (const auto& [rid, text] : memories) {
    const std::vector<std::string> tokens = graph::tokenize(text);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (graph::tokens_match(name_tokens[i], tokens)) pairs.emplace_back(rid, names[i]);
    }
  }
  KV_TRY(write_links(db, pairs));
  // Counts the matches, not the new rows: links that already existed are included, so a second run
  // over the same store returns the same number.
  return static_cast<std::uint64_t>(pairs.size());
}

Status backfill_memory_entities_for(KorvaneDB& db, std::string_view src, std::string_view dst) {
  // Filled while the connection is held and written only after the block ends, because write_links
  // takes the connection itself.
  std::vector<Pair> pairs;
  {
    ConnGuard guard = db.conn();
    for (std::string_view name : {src, dst}) {
      const std::vector<std::string> name_tokens = graph::tokenize(name);
      // A name without tokens has nothing to match on, and one refused as an entity gets no links,
      // so either is skipped without scanning the memories.
      if (name_tokens.empty() || !graph::admit_entity(name)) continue;
      // The status test stays off its index: nearly every row is active, and
      // the table read in row order beats a walk of that index with a lookup
      // of each row it names (the rows come in the same order either way).
      KV_ASSIGN_OR_RETURN(db::Statement s,
                          guard->prepare_cached(
                              "SELECT rid, text FROM memories WHERE +consolidation_status = "
                              "'active' AND rid NOT IN (SELECT memory_rid FROM memory_entities "
                              "WHERE entity_name = ?1)"));
      // The subquery leaves out memories already linked to this name, so only missing links are
      // collected. If both ends are the same name, the second round collects the same pairs again
      // and the insert ignores them.
      KV_TRY(s.bind_text(1, name));
      while (true) {
        KV_ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        // Read in place: the text is only looked at, and most are ruled out.
        std::string_view text = s.column_text_view(1);
        // Owns the decrypted bytes that the view points to, so it has to live until the matching
        // below is done. A text that fails to decrypt does not stop the scan, unlike in
        // backfill_memory_entities.
        std::string opened_text;
        if (db.encryption() != nullptr) {
          if (auto opened = db.encryption()->decrypt_string(text); opened.ok()) {
            opened_text = std::move(opened).value();
            text = opened_text;
          }
        }
        // Every new relation scans the whole store under the write
        // connection: most texts are ruled out without tokenizing them.
        if (graph::tokens_may_match(name_tokens, text) &&
            graph::tokens_match(name_tokens, graph::tokenize(text))) {
          // The name is copied into an owned string because the pair has to outlast this row and
          // the loop.
          pairs.emplace_back(s.column_text(0), std::string(name));
        }
      }
    }
  }
  return write_links(db, pairs);
}

std::optional<double> memory_event_time_min(KorvaneDB& db, std::string_view rid) {
  ConnGuard guard = db.conn();
  auto s = guard->prepare_cached("SELECT event_time_min FROM memories WHERE rid = ?1");
  // A failed query, a missing memory and a memory without an event time all give nullopt, so
  // callers cannot tell them apart.
  if (!s.ok() || !s->bind_text(1, rid).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  return s->column_opt_double(0);
}

// ------------------------------------------------- learned templates

Status mine_relation_template(KorvaneDB& db, std::string_view text, std::string_view src,
                              std::string_view rel_type, std::string_view dst, std::string_view ns) {
  // The phrase is taken from the text, and the tables below store it and both names as given to
  // the binds, unencrypted. In an encrypted store that would leave part of a memory readable.
  if (db.is_encrypted()) return Status();
  const std::optional<std::string> phrase = graph::template_phrase(text, src, dst);
  // A text that yields no phrase between the two names is an ordinary outcome, not an error.
  if (!phrase) return Status();
  const double now = now_secs();
  ConnGuard guard = db.conn();
  {
    // One row stands for one pair of ends under a phrase. The names are stored in lowercase, so
    // "Alice" and "alice" support it as the same pair, and repeating a pair adds nothing.
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("INSERT OR IGNORE INTO "
                                              "learned_relation_pattern_support (namespace, "
                                              "rel_type, phrase, src_norm, dst_norm) VALUES (?1, "
                                              "?2, ?3, ?4, ?5)"));
    KV_TRY(s.bind_text(1, ns));
    KV_TRY(s.bind_text(2, rel_type));
    KV_TRY(s.bind_text(3, *phrase));
    KV_TRY(s.bind_text(4, lowercase_per_char(src)));
    KV_TRY(s.bind_text(5, lowercase_per_char(dst)));
    KV_TRY(s.run());
  }
  // The count is taken afresh from the support rows and not incremented, so mining the same text
  // twice cannot inflate it. The first pair gives 1 and leaves the pattern inactive, a second
  // distinct pair gives 2 and activates it, and seeing either pair again keeps it at 2.
  std::int64_t count = 0;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT COUNT(*) FROM "
                                              "learned_relation_pattern_support WHERE namespace = "
                                              "?1 AND rel_type = ?2 AND phrase = ?3"));
    KV_TRY(s.bind_text(1, ns));
    KV_TRY(s.bind_text(2, rel_type));
    KV_TRY(s.bind_text(3, *phrase));
    KV_TRY(s.step_row());
    count = s.column_int64(0);
  }
  // The time fills both first_seen and last_seen on insert, but a conflict updates only last_seen.
  // The active flag is set again from the count each time.
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("INSERT INTO learned_relation_patterns (namespace, "
                                            "rel_type, phrase, pair_count, active, first_seen, "
                                            "last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON "
                                            "CONFLICT(namespace, rel_type, phrase) DO UPDATE SET "
                                            "pair_count = ?4, active = ?5, last_seen = ?6"));
  KV_TRY(s.bind_text(1, ns));
  KV_TRY(s.bind_text(2, rel_type));
  KV_TRY(s.bind_text(3, *phrase));
  KV_TRY(s.bind_int64(4, count));
  KV_TRY(s.bind_int64(5, count >= kTemplateActivePairs ? 1 : 0));
  KV_TRY(s.bind_double(6, now));
  return s.run();
}

nlohmann::json LearnedRelationPattern::to_json() const {
  return {{"namespace", ns},         {"rel_type", rel_type},     {"phrase", phrase},
          {"pair_count", pair_count}, {"active", active},        {"first_seen", first_seen},
          {"last_seen", last_seen}};
}

Result<std::vector<LearnedRelationPattern>> learned_relation_patterns(KorvaneDB& db,
                                                                      std::string_view ns) {
  ConnGuard guard = db.conn();
  // Lists inactive patterns too, after the active ones, and reports a failed read as an error,
  // where active_relation_templates_on returns what it has.
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT namespace, rel_type, phrase, pair_count, "
                                            "active, first_seen, last_seen FROM "
                                            "learned_relation_patterns WHERE namespace = ?1 "
                                            "ORDER BY active DESC, pair_count DESC, rel_type "
                                            "ASC, phrase ASC"));
  KV_TRY(s.bind_text(1, ns));
  std::vector<LearnedRelationPattern> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back(LearnedRelationPattern{s.column_text(0), s.column_text(1), s.column_text(2),
                                         s.column_int64(3), s.column_int64(4) != 0,
                                         s.column_double(5), s.column_double(6)});
  }
  return out;
}

Result<std::uint64_t> forget_learned_relation_patterns(KorvaneDB& db, std::string_view ns) {
  ConnGuard guard = db.conn();
  {
    // The support rows have to go along with the patterns. If they stayed, the next mined text
    // with a forgotten phrase would count the old pairs again and could reactivate it at once.
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare("DELETE FROM learned_relation_pattern_support WHERE "
                                       "namespace = ?1"));
    KV_TRY(s.bind_text(1, ns));
    KV_TRY(s.run());
  }
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare("DELETE FROM learned_relation_patterns WHERE namespace = ?1"));
  KV_TRY(s.bind_text(1, ns));
  KV_TRY(s.run());
  // The change count covers the last statement only, so the result is the number of patterns
  // removed, without their support rows.
  return static_cast<std::uint64_t>(guard->changes());
}

// ------------------------------------------------- upkeep passes

Result<AutoRelateReport> auto_relate(KorvaneDB& db, bool dry_run, std::uint64_t max_edges) {
  AutoRelateReport report;
  report.dry_run = dry_run;
  std::vector<CooccurrencePair> pairs;
  {
    ConnGuard guard = db.conn();
    // The pairs are chosen before the host-transaction check, so a dry run is not refused inside a
    // host's transaction. It returns below with the number of pairs considered and without
    // writing.
    KV_ASSIGN_OR_RETURN(pairs, cooccurrence_pairs(*guard, max_edges));
  }
  report.pairs_considered = pairs.size();
  if (dry_run || pairs.empty()) return report;
  const double now = now_secs();
  {
    ConnGuard guard = db.conn();
    KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the graph index is rebuilt
    KV_ASSIGN_OR_RETURN(report.edges_upserted, upsert_cooccurrence_claims(*guard, pairs, now));
  }
  // Runs once the connection has been released and the claims are in the store, since the graph is
  // rebuilt from what the store holds. If the upsert fails, the function has already returned and
  // the graph stays as it was.
  KV_TRY(db.rebuild_graph_index());
  KV_LOG(kInfo, kLogAuditGraph, "auto-relate pass complete", {"pairs", report.pairs_considered},
         {"edges_upserted", report.edges_upserted});
  return report;
}

Result<std::uint64_t> ingest_attribute_claims(KorvaneDB& db) {
  struct Row {
    std::string rid;
    std::string text;
    std::string ns;
  };
  // All rows are read before the first claim is written, so the connection is not held during
  // extraction and ingest_claim can take it for each claim.
  std::vector<Row> rows;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare("SELECT rid, text, namespace FROM memories WHERE "
                                       "consolidation_status = 'active' ORDER BY created_at DESC "
                                       "LIMIT ?1"));
    KV_TRY(s.bind_int64(1, kAttributeMemories));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.push_back(Row{s.column_text(0), s.column_text(1), s.column_text(2)});
    }
  }
  std::uint64_t written = 0;
  for (const Row& r : rows) {
    for (const graph::AttrClaim& a : graph::extract_attribute_value_claims(r.text)) {
      // No start of validity, polarity or confidence band is set here, so those fields keep the
      // defaults of ClaimInput.
      ClaimInput in;
      in.src = a.subject;
      in.rel_type = a.relation;
      in.dst = a.value;
      in.ns = r.ns;
      in.extractor = std::string(kExtractorAttrValue);
      in.extractor_version = std::string(kAttrValueVersion);
      in.source_memory_rid = r.rid;
      // Unlike the extraction passes, this one does not look for an existing claim first. Running
      // it again over the same memories sends the same claims through the upsert, which updates
      // their rows in place.
      auto id = ingest_claim(db, in);
      if (id.ok()) {
        // Counts each accepted call, also when it updated a row from an earlier run, so the total
        // is not the number of new claims.
        ++written;
      } else {
        // One refused claim is logged with its memory's rid and the pass goes on, so a single bad
        // extraction does not cost the remaining memories their claims.
        KV_LOG(kWarn, kLogCognition, "ingest_attribute_claims: skipped a claim", {"rid", r.rid},
               {"error", id.error().message()});
      }
    }
  }
  return written;
}

}  // namespace korvane
