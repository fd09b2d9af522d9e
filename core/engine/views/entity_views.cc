// Entity profile and relationship depth: two read-only views of one entity
// of the knowledge graph, over the `entities` row, the memories linked to the
// entity through `memory_entities` and the live edges that touch it.
//
// Names are matched exactly as given. "Active" means consolidation_status
// 'active'. The profile counts only the window of recent memories (and the
// namespace, when given); the depth counts all history, and of its fields
// only the memory and session counts follow the namespace.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/views/read_snapshot.h"
#include "engine/engine.h"
#include "engine/views/views.h"

namespace korvane {
namespace {

// Turns a window in days into seconds for the cutoff, and an age in seconds back into days.
constexpr double kSecsPerDay = 86400.0;
// With four rows each half of the trend has at least two values, so one memory cannot be a whole
// side of the comparison.
constexpr std::size_t kMinRowsForTrend = 4;

// Depth score weights and the counts at which a log term reaches its weight.
constexpr double kSessionWeight = 0.25;
constexpr double kLnFourSessions = 1.3862943611198906;  // ln(1 + 3)
constexpr double kMemoryWeight = 0.25;
constexpr double kLnTwentyMemories = 2.995732273553991;  // ln(1 + 19)
constexpr double kDomainWeight = 0.2;
// Domains count linearly up to this number: one domain earns a third of the weight, and a fourth
// adds nothing.
constexpr double kFullDomains = 3.0;
constexpr double kConnectionWeight = 0.15;
constexpr double kLnTenConnections = 2.302585092994046;  // ln(1 + 9)
constexpr double kRelationWeight = 0.15;
// Four distinct relation types reach the cap of 1.0, since 4 * 0.25 = 1.0.
constexpr double kPerRelationType = 0.25;

// The unary + keeps SQLite off the status index (almost every row is active)
// and on the entity-name index, which makes these lookups sub-millisecond.
constexpr std::string_view kEntityRow =
    "SELECT entity_type, first_seen, last_seen FROM entities WHERE name = ?1";
// The cutoff is inclusive and there is no upper bound, so a memory dated in the future still
// counts. read_window reads the columns by position, so a change of their order must be made there
// too.
constexpr std::string_view kWindowRows =
    "SELECT m.valence, m.created_at, m.domain, m.emotional_state, m.session_id FROM memories m "
    "JOIN memory_entities me ON me.memory_rid = m.rid WHERE me.entity_name = ?1 AND "
    "m.created_at >= ?2 AND +m.consolidation_status = 'active'";
// A tail to be joined: the caller puts a SELECT list in front and may add further AND conditions,
// so the text has to start with a space and end inside the WHERE clause.
constexpr std::string_view kMentionsFrom =
    " FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE me.entity_name = ?1 "
    "AND +m.consolidation_status = 'active'";

struct EntityRow {
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
};

// The entity's row; absent when the table has none.
Result<std::optional<EntityRow>> read_entity(db::Connection& conn, std::string_view entity) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kEntityRow));
  KV_TRY(st.bind_text(1, entity));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<EntityRow>();
  EntityRow e;
  KV_ASSIGN_OR_RETURN(e.entity_type, db::strict_text(st, 0));
  KV_ASSIGN_OR_RETURN(e.first_seen, db::strict_f64(st, 1));
  KV_ASSIGN_OR_RETURN(e.last_seen, db::strict_f64(st, 2));
  return std::optional<EntityRow>(std::move(e));
}

struct WindowRow {
  double valence = 0.0;
  std::string domain;
  std::optional<std::string> emotion;
  std::optional<std::string> session;
};

// Returns the rows oldest first. valence_trend splits the list by position and the tie rules of
// the two tallies go by first appearance, so all three depend on this order.
Result<std::vector<WindowRow>> read_window(db::Connection& conn, std::string_view entity,
                                           double cutoff, const std::optional<std::string>& ns) {
  std::string sql(kWindowRows);
  // The ?3 placeholder exists only when a namespace is given, which is why its bind below has the
  // same condition.
  if (ns) sql += " AND m.namespace = ?3";
  sql += " ORDER BY m.created_at";
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  KV_TRY(st.bind_text(1, entity));
  KV_TRY(st.bind_double(2, cutoff));
  if (ns) KV_TRY(st.bind_text(3, *ns));
  std::vector<WindowRow> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    WindowRow r;
    KV_ASSIGN_OR_RETURN(r.valence, db::strict_f64(st, 0));
    KV_TRY(db::strict_f64(st, 1));  // created_at: ordered by, still checked
    KV_ASSIGN_OR_RETURN(r.domain, db::strict_text(st, 2));
    KV_ASSIGN_OR_RETURN(r.emotion, db::strict_opt_text(st, 3));
    KV_ASSIGN_OR_RETURN(r.session, db::strict_opt_text(st, 4));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keeps the counts in a vector in first-seen order, with a map from domain to position. The map's
// keys are views into `rows`, whose strings stay put, and not into `out`, whose strings may move
// as it grows. Domains work, home, work give work 2, home 1.
std::vector<DomainCount> domain_histogram(const std::vector<WindowRow>& rows) {
  std::vector<DomainCount> out;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const WindowRow& r : rows) {
    auto [it, fresh] = at.try_emplace(r.domain, out.size());
    if (fresh) out.push_back(DomainCount{r.domain, 0});
    ++out[it->second].count;
  }
  // First-seen order among equal counts, which keeps the result repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const DomainCount& a, const DomainCount& b) { return a.count > b.count; });
  return out;
}

// The most frequent emotional state; among equal counts the one met first.
std::optional<std::string> dominant_emotion(const std::vector<WindowRow>& rows) {
  std::unordered_map<std::string_view, std::int64_t> counts;
  std::optional<std::string> best;
  std::int64_t best_count = 0;
  for (const WindowRow& r : rows) {
    if (!r.emotion) continue;
    // The count runs along with the rows and only a strictly higher one replaces the best, so the
    // state that first reaches the top count stays. For joy, calm, calm, joy the best goes from
    // joy at 1 to calm at 2, and the second joy does not displace it.
    const std::int64_t n = ++counts[*r.emotion];
    if (n > best_count) {
      best_count = n;
      best = *r.emotion;
    }
  }
  return best;
}

// Joins `select`, the shared tail and `extra`, then the namespace condition. `extra` must begin
// with a space and must not use ?2, which belongs to the namespace.
Result<std::int64_t> count_mentions(db::Connection& conn, std::string_view select,
                                    std::string_view extra, std::string_view entity,
                                    const std::optional<std::string>& ns) {
  std::string sql = std::string(select) + std::string(kMentionsFrom) + std::string(extra);
  if (ns) sql += " AND m.namespace = ?2";
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  KV_TRY(st.bind_text(1, entity));
  if (ns) KV_TRY(st.bind_text(2, *ns));
  // An aggregate without GROUP BY yields exactly one row, so an entity without mentions gives a
  // count of 0 and not an empty result.
  KV_TRY(st.step_row());
  return db::strict_int64(st, 0);
}

// Runs a query whose first column is text and whose one parameter, ?1, is the entity. No match
// gives an empty list.
Result<std::vector<std::string>> texts_of(db::Connection& conn, std::string_view sql,
                                          std::string_view entity) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  KV_TRY(st.bind_text(1, entity));
  std::vector<std::string> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string v, db::strict_text(st, 0));
    out.push_back(std::move(v));
  }
  return out;
}

// For an aggregate query with one parameter, ?1. An aggregate that can be NULL on no rows needs a
// COALESCE in its SQL.
Result<double> single_f64(db::Connection& conn, std::string_view sql, std::string_view entity) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  KV_TRY(st.bind_text(1, entity));
  KV_TRY(st.step_row());
  return db::strict_f64(st, 0);
}

}  // namespace

// Each term reaches its weight at a reference count: 3 sessions, 19 memories, 3 domains, 9
// connections and 4 relation types together give 1.0. The logs make early counts matter most: one
// session alone gives 0.25 * ln 2 / ln 4 = 0.125.
double relationship_depth_score(double sessions, double memories, double domains,
                                double connections, double relation_types) {
  const double session_term = kSessionWeight * std::log(1.0 + sessions) / kLnFourSessions;
  const double memory_term = kMemoryWeight * std::log(1.0 + memories) / kLnTwentyMemories;
  double t = memory_term + session_term;
  t = kDomainWeight * std::min(domains / kFullDomains, 1.0) + t;
  t = kConnectionWeight * std::log(1.0 + connections) / kLnTenConnections + t;
  t = kRelationWeight * std::min(kPerRelationType * relation_types, 1.0) + t;
  // The log terms have no cap of their own: 15 sessions give 0.25 * ln 16 / ln 4 = 0.5, twice the
  // weight. This clamp is what keeps the score within 0 to 1. With 0.0 as the first argument,
  // std::max also turns a NaN into 0.0.
  return std::min(std::max(0.0, t), 1.0);
}

// Mean of the later half minus mean of the earlier half, so a positive result means rising
// valence. The values must be in time order. With an odd count the later half takes the extra one:
// 0, 0, 1, 1, 1 splits into two and three values and gives 1 - 0 = 1.0.
double valence_trend(const std::vector<double>& v) {
  if (v.size() < kMinRowsForTrend) return 0.0;
  const std::size_t half = v.size() / 2;
  double earlier = 0.0, later = 0.0;
  for (std::size_t i = 0; i < half; ++i) earlier += v[i];
  for (std::size_t i = half; i < v.size(); ++i) later += v[i];
  return later / static_cast<double>(v.size() - half) - earlier / static_cast<double>(half);
}

Result<EntityProfile> KorvaneDB::entity_profile(std::string_view entity, double days,
                                                const std::optional<std::string>& ns) {
  // Bound as NULL, a NaN would count no mention at all.
  if (std::isnan(days)) return Error::invalid_scalar("entity_profile", "days", days);
  // A negative `days` puts the cutoff in the future, and an infinite one puts it before all finite
  // times, which selects the whole history.
  const double cutoff = now_secs() + days * -kSecsPerDay;
  KV_ASSIGN_OR_RETURN(ReadSnapshot snap, ReadSnapshot::begin(*this));
  KV_ASSIGN_OR_RETURN(std::optional<EntityRow> e, read_entity(snap.conn(), entity));
  // Only a missing entity row is an error. An entity with a row but no memory in the window gets a
  // profile of zeros and empty lists.
  if (!e) return Error::database("Query returned no rows");
  KV_ASSIGN_OR_RETURN(std::vector<WindowRow> rows, read_window(snap.conn(), entity, cutoff, ns));

  EntityProfile p;
  p.entity = std::string(entity);
  p.entity_type = std::move(e->entity_type);
  p.mention_count = static_cast<std::int64_t>(rows.size());
  p.domains = domain_histogram(rows);
  std::vector<double> valences;
  valences.reserve(rows.size());
  // Holds views into `rows`, so `rows` must stay unchanged while the set is in use. Memories
  // without a session add nothing to the count.
  std::unordered_set<std::string_view> sessions;
  double sum = 0.0;
  for (const WindowRow& r : rows) {
    valences.push_back(r.valence);
    sum += r.valence;
    if (r.session) sessions.insert(*r.session);
  }
  p.avg_valence = rows.empty() ? 0.0 : sum / static_cast<double>(rows.size());
  p.valence_trend = valence_trend(valences);
  p.session_count = static_cast<std::int64_t>(sessions.size());
  p.dominant_emotion = dominant_emotion(rows);
  // Divides by the requested window and not by the entity's age: 6 mentions in a 30-day window
  // give 0.2 a day, even if the entity is a week old.
  p.interaction_frequency = days > 0.0 ? static_cast<double>(rows.size()) / days : 0.0;
  // Both times come from the entity row, so they ignore the window and the namespace and can lie
  // outside the window.
  p.last_mentioned_at = e->last_seen;
  p.first_seen = e->first_seen;
  p.window_days = days;
  return p;
}

Result<RelationshipDepth> KorvaneDB::relationship_depth(std::string_view entity,
                                                        const std::optional<std::string>& ns) {
  // The statements below all run on this one snapshot, so the counts that go into the score
  // describe the same state of the store.
  KV_ASSIGN_OR_RETURN(ReadSnapshot snap, ReadSnapshot::begin(*this));
  db::Connection& c = snap.conn();
  KV_ASSIGN_OR_RETURN(std::optional<EntityRow> e, read_entity(c, entity));
  if (!e) return Error::not_found("entity: " + std::string(entity));

  RelationshipDepth d;
  d.entity = std::string(entity);
  d.entity_type = std::move(e->entity_type);
  d.first_seen = e->first_seen;
  d.last_seen = e->last_seen;
  KV_ASSIGN_OR_RETURN(d.memories_mentioning, count_mentions(c, "SELECT COUNT(*)", "", entity, ns));
  // Counts sessions and not mentions: three memories from one session add 1 here and 3 to the
  // memory count.
  KV_ASSIGN_OR_RETURN(d.sessions_together,
                      count_mentions(c, "SELECT COUNT(DISTINCT m.session_id)",
                                     " AND m.session_id IS NOT NULL", entity, ns));
  // AVG over no rows is NULL, and the COALESCE turns that into a neutral 0.0.
  KV_ASSIGN_OR_RETURN(d.avg_valence,
                      single_f64(c, "SELECT COALESCE(AVG(m.valence), 0.0)" +
                                        std::string(kMentionsFrom), entity));
  // Memories in the 'general' domain add no breadth to the score, so an entity met only there
  // spans zero domains.
  KV_ASSIGN_OR_RETURN(d.domains_spanning,
                      texts_of(c, "SELECT DISTINCT m.domain" + std::string(kMentionsFrom) +
                                      " AND m.domain != 'general'", entity));
  KV_ASSIGN_OR_RETURN(d.relationship_types,
                      texts_of(c, "SELECT DISTINCT rel_type FROM edges WHERE (src = ?1 OR "
                                  "dst = ?1) AND tombstoned = 0", entity));
  {
    // The CASE picks the end of the edge that is not the entity, so two relations to the same
    // neighbour count once. An edge from the entity to itself counts the entity as one neighbour.
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        c.prepare_cached("SELECT COUNT(DISTINCT CASE WHEN src = ?1 THEN dst ELSE "
                                         "src END) FROM edges WHERE (src = ?1 OR dst = ?1) AND "
                                         "tombstoned = 0"));
    KV_TRY(st.bind_text(1, entity));
    KV_TRY(st.step_row());
    KV_ASSIGN_OR_RETURN(d.connection_count, db::strict_int64(st, 0));
  }
  // The floor of one day stops a new entity from getting an inflated rate: 5 memories about one
  // first seen six hours ago give 5 a day, not 20. It also covers a first_seen in the future.
  const double days_known = std::max((now_secs() - d.first_seen) / kSecsPerDay, 1.0);
  d.interaction_frequency = static_cast<double>(d.memories_mentioning) / days_known;
  d.depth_score = relationship_depth_score(
      static_cast<double>(d.sessions_together), static_cast<double>(d.memories_mentioning),
      static_cast<double>(d.domains_spanning.size()), static_cast<double>(d.connection_count),
      static_cast<double>(d.relationship_types.size()));
  return d;
}

}  // namespace korvane
