// The five basic miners (see patterns.h). Each reads the whole store, all
// namespaces, under one hold of the write connection, and writes nothing.
// The graph miners read the `edges` view over the claim ledger; the memory
// miners read active memories only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <queue>
#include <tuple>
#include <unordered_map>

#include "base/encryption.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/consolidation/consolidate.h"
#include "engine/patterns/patterns.h"

namespace korvane::patterns {
namespace {

// Kept as a double because ages and spans are divided in floating point; hour_of_week casts it to
// an integer for whole-hour division.
constexpr double kSecsPerHour = 3600.0;
constexpr double kSecsPerDay = 86400.0;
constexpr std::size_t kHoursPerDay = 24;
// Bucket 0 starts on a Thursday (the weekday of the Unix epoch), index 3
// of the Monday-first list.
constexpr std::size_t kEpochWeekday = 3;
constexpr std::array<std::string_view, 7> kDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Must stay equal to kValenceWeeks weeks of seconds (5 * 7 * 86400), since the query cuts rows by
// this value and the loop then sorts them into that many weekly slots.
constexpr double kValenceWindowSecs = 3024000.0;  // 35 days: five weeks
constexpr std::size_t kValenceWeeks = 5;
// Weeks 0 and 1, ages under 14 days, form the recent side; weeks 2 to 4 form the baseline.
constexpr std::size_t kRecentWeeks = 2;
// Applies to the recent side and the baseline separately, not to their sum.
constexpr std::size_t kMinValenceSamples = 3;
constexpr double kValenceShift = 0.3;

// The query spells this number out in its LIMIT; a static_assert in mine_topic_clusters stops the
// build if this constant changes alone.
constexpr std::size_t kTopicRows = 200;
constexpr std::size_t kTopicMinCluster = 5;
constexpr std::size_t kTopicMaxCluster = 20;
constexpr double kTopicMinSpanDays = 7.0;

// Rounds rather than truncates: 0.456 with two decimals gives "0.46", and 9.6 with none gives
// "10".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// An empty vector would give 0/0, a NaN, so callers check the size first.
double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// A double truncated to an unsigned integer, 0 for negatives and NaN,
// saturating at the top.
std::uint64_t truncate_unsigned(double v) {
  // The negated test catches NaN as well, because any comparison with NaN is false.
  if (!(v > 0.0)) return 0;
  // The literal is 2^64, the first double too large for the type; casting it or anything above
  // would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Takes the parts by value, so sorting leaves the caller's order alone. Dedup keys ask for sorting
// so that the same set gives the same key in whatever order it was found.
std::string join(std::vector<std::string> parts, bool sorted) {
  if (sorted) std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

struct BucketEntry {
  std::string rid;
  double valence = 0.0;
};

// Needs at least one entry, since it divides by the count; the caller passes only buckets above
// the mean. Confidence is the part of the count in excess of the average bucket: 8 events against
// a mean of 0.5 give 7.5 / 8 = 0.9375.
RawPattern temporal_pattern(std::size_t b, const std::vector<BucketEntry>& entries,
                            double mean_count, double valence_threshold) {
  const std::size_t n = entries.size();
  double sum = 0.0;
  for (const BucketEntry& e : entries) sum += e.valence;
  const double m = sum / static_cast<double>(n);
  const std::string label = bucket_label(b);
  RawPattern p;
  p.pattern_type = "temporal_cluster";
  p.description = "Memories cluster around " + label + " (" + std::to_string(n) + " events)";
  // A mean valence exactly at the threshold counts as neutral, and the description then says
  // nothing of tone.
  if (std::fabs(m) > valence_threshold) {
    p.description += std::string(" with ") + (m > 0 ? "positive" : "negative") + " emotional tone";
  }
  p.confidence = std::min((static_cast<double>(n) - mean_count) / static_cast<double>(n), 1.0);
  for (const BucketEntry& e : entries) p.evidence_rids.push_back(e.rid);
  p.context = {{"hour_of_week", b}, {"label", label}, {"event_count", n}, {"mean_valence", m}};
  // Only the bucket goes into the key, so a later pass with another count or tone confirms the
  // same pattern.
  p.dedup_key = "temporal_cluster:" + std::to_string(b);
  return p;
}

// The topic's summary as it may be stored: the text on a plain store; on an
// encrypted one the description names the memory by rid and the context
// keeps the text sealed.
struct TopicSummary {
  std::string in_description;
  std::string in_context;
};

// A failed encryption is returned as an error and never falls back to the plain text, so the
// caller's whole mining run fails with it.
Result<TopicSummary> topic_summary(const KorvaneDB& db, const MemoryWithEmbedding& m) {
  const EncryptionProvider* enc = db.encryption();
  if (enc == nullptr) return TopicSummary{m.text, m.text};
  KV_ASSIGN_OR_RETURN(std::string sealed, enc->encrypt_string(m.text));
  return TopicSummary{m.rid, std::move(sealed)};
}

// The co-occurrence miner keeps this many pairs.
constexpr std::size_t kCoOccurrencePairs = 20;

// The distinct live (source, destination) pairs of the graph. Sources are
// numbered in the byte order of their names, so numbers compare as names do.
struct SharingGraph {
  // Position is the source's number; `dsts` runs parallel to it.
  std::vector<std::string> names;               // of the sources
  std::vector<std::vector<std::uint32_t>> dsts;  // of each source
  // Filled in source order, so each list of source numbers is ascending.
  std::vector<std::vector<std::uint32_t>> srcs;  // of each destination
};

// Runs on a connection the caller already holds. Names become small integers here so that the pair
// counting can work on vectors instead of strings.
Result<SharingGraph> load_sharing_graph(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT DISTINCT src, dst FROM edges WHERE tombstoned = "
                                          "0 ORDER BY src"));
  SharingGraph g;
  std::unordered_map<std::string, std::uint32_t> dst_ids;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return g;
    KV_ASSIGN_OR_RETURN(std::string src, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(std::string dst, db::strict_text(st, 1));
    // ORDER BY puts the rows of one source next to each other, so comparing with the last name is
    // enough to spot a new source.
    if (g.names.empty() || g.names.back() != src) {
      g.names.push_back(std::move(src));
      g.dsts.emplace_back();
    }
    // A destination seen for the first time gets the next free index of `srcs`; the emplace_back
    // below then makes that index valid. A known one returns its earlier number.
    const auto [it, added] =
        dst_ids.try_emplace(std::move(dst), static_cast<std::uint32_t>(g.srcs.size()));
    if (added) g.srcs.emplace_back();
    // DISTINCT means no pair arrives twice, so list sizes can serve as counts of distinct
    // neighbours.
    g.dsts.back().push_back(it->second);
    g.srcs[it->second].push_back(static_cast<std::uint32_t>(g.names.size() - 1));
  }
}

// Removes from `g` every source that cannot share `at_least` destinations
// with another, and every destination left with fewer than two sources, until
// none is left to remove: one source dropped can leave a destination to a
// single source, which drops that source's count.
void peel(SharingGraph& g, std::int64_t at_least) {
  // Sources of each destination not yet taken off the queue as dropped.
  std::vector<std::size_t> live(g.srcs.size());
  std::vector<bool> dst_kept(g.srcs.size());
  for (std::size_t d = 0; d < g.srcs.size(); ++d) {
    live[d] = g.srcs[d].size();
    dst_kept[d] = live[d] >= 2;
  }
  // Counts only the kept destinations of each source. Nothing is removed until the loop below
  // ends, so the degrees are complete before the queue is worked.
  std::vector<std::int64_t> degree(g.names.size(), 0);
  std::vector<bool> dropped(g.names.size(), false);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < g.names.size(); ++s) {
    for (std::uint32_t d : g.dsts[s]) degree[s] += dst_kept[d] ? 1 : 0;
    if (degree[s] < at_least) {
      dropped[s] = true;
      queue.push_back(s);
    }
  }
  // Example with at_least 2: A and B both have x and y, C has x and z, D has z. D starts with
  // degree 1 and is dropped; z is left to C alone and goes, which takes C to 1 and drops it too. x
  // still has A and B, so they stay.
  while (!queue.empty()) {
    const std::uint32_t s = queue.back();
    queue.pop_back();
    for (std::uint32_t d : g.dsts[s]) {
      // The decrement comes first so that it runs for released destinations too; the rest of the
      // body runs only once per destination, when it first falls below two sources.
      if (--live[d] >= 2 || !dst_kept[d]) continue;
      dst_kept[d] = false;
      for (std::uint32_t r : g.srcs[d]) {
        // The `dropped` test must come first: it keeps a source from entering the queue twice.
        if (dropped[r] || --degree[r] >= at_least) continue;
        dropped[r] = true;
        queue.push_back(r);
      }
    }
  }
  // Lists are emptied in place and nothing is renumbered, so source numbers still index `names`
  // and still compare as names do.
  for (std::uint32_t s = 0; s < g.names.size(); ++s) {
    std::erase_if(g.dsts[s], [&](std::uint32_t d) { return dropped[s] || !dst_kept[d]; });
  }
  for (std::size_t d = 0; d < g.srcs.size(); ++d) {
    std::erase_if(g.srcs[d], [&](std::uint32_t s) { return !dst_kept[d] || dropped[s]; });
  }
}

// Holding the lower number first gives each pair a single form, and makes `a` the name that sorts
// first.
struct SharedPair {
  std::int64_t shared = 0;
  std::uint32_t a = 0;  // a < b
  std::uint32_t b = 0;
};

// Most shared first, then by the names of the pair.
bool ranks_before(const SharedPair& x, const SharedPair& y) {
  if (x.shared != y.shared) return x.shared > y.shared;
  return std::tie(x.a, x.b) < std::tie(y.a, y.b);
}

// The best kCoOccurrencePairs pairs that share at least `min_shared` (and at
// least one) destinations, best first; `g` is left peeled. Pairing all the
// sources of each destination costs the square of their number (thousands
// of people who work at one company), so pairs are counted from one source
// at a time, the sources with the most destinations first: what a source
// shares with any other is at most its own count, and once that count
// cannot enter the list no later source's can.
std::vector<SharedPair> top_shared_pairs(SharingGraph& g, std::int64_t min_shared) {
  // A zero or negative minimum is raised to 1; sources with nothing in common are never paired.
  const std::int64_t at_least = std::max<std::int64_t>(min_shared, 1);
  peel(g, at_least);
  std::vector<std::uint32_t> order;
  for (std::uint32_t s = 0; s < g.names.size(); ++s) {
    if (!g.dsts[s].empty()) order.push_back(s);
  }
  // The descending order is what lets the loop below stop early; the tie on number makes the
  // result repeatable.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    if (g.dsts[x].size() != g.dsts[y].size()) return g.dsts[x].size() > g.dsts[y].size();
    return x < y;
  });
  // The queue puts on top the element its comparator orders last, so passing "ranks before" brings
  // up the worst pair.
  std::priority_queue<SharedPair, std::vector<SharedPair>, decltype(&ranks_before)> best(
      &ranks_before);  // the worst kept pair on top
  // Scratch counters reused for each source `a`; they must be all zero when a source starts.
  // `touched` lists the ones to reset, which avoids clearing the whole vector each time.
  std::vector<std::int64_t> shared(g.names.size(), 0);
  std::vector<std::uint32_t> touched;
  for (std::uint32_t a : order) {
    const auto bound = static_cast<std::int64_t>(g.dsts[a].size());
    if (best.size() == kCoOccurrencePairs) {
      // Sources still to come have no more destinations than this one, so none of their pairs can
      // enter either.
      if (bound < best.top().shared) break;
      // Here the source could at best tie on count, and a tie goes to the lower `a`. If the worst
      // kept pair shares 4 and has a = 7, source 9 with 4 destinations cannot displace it. An
      // equal `a` must go on, as a lower `b` could still win.
      if (bound == best.top().shared && a > best.top().a) continue;
    }
    for (std::uint32_t d : g.dsts[a]) {
      for (std::uint32_t b : g.srcs[d]) {
        // Testing b > a counts a pair only from its lower-numbered source. The post-increment
        // yields 0 on the first meeting alone, so `b` is listed once.
        if (b > a && shared[b]++ == 0) touched.push_back(b);
      }
    }
    for (std::uint32_t b : touched) {
      const SharedPair p{shared[b], a, b};
      // Reset before the `continue` below, or the count would leak into the next source.
      shared[b] = 0;
      if (p.shared < at_least) continue;
      if (best.size() < kCoOccurrencePairs) {
        best.push(p);
      } else if (ranks_before(p, best.top())) {
        best.pop();
        best.push(p);
      }
    }
    touched.clear();
  }
  std::vector<SharedPair> out;
  for (; !best.empty(); best.pop()) out.push_back(best.top());
  // The queue gave up its pairs worst first.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// For t = 126000, 35 whole hours have passed, so the bucket is 35. Times before the epoch fall
// into bucket 0.
std::size_t hour_of_week(double t) {
  const std::uint64_t hours = truncate_unsigned(t) / static_cast<std::uint64_t>(kSecsPerHour);
  return static_cast<std::size_t>(hours % kBucketsPerWeek);
}

// Bucket 35 is day 1, hour 11; adding the epoch weekday gives index 4, "Friday 11:00".
std::string bucket_label(std::size_t bucket) {
  const std::size_t day = (bucket / kHoursPerDay + kEpochWeekday) % kDayNames.size();
  return std::string(kDayNames[day]) + " " + std::to_string(bucket % kHoursPerDay) + ":00";
}

Result<std::vector<RawPattern>> mine_co_occurrence(KorvaneDB& db, std::int64_t min_shared) {
  SharingGraph g;
  {
    // The guard's scope ends once the graph is loaded, so the costly pairing runs without holding
    // the connection.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(g, load_sharing_graph(*guard));
  }
  std::vector<RawPattern> out;
  for (const SharedPair& pair : top_shared_pairs(g, min_shared)) {
    const std::string& a = g.names[pair.a];
    const std::string& b = g.names[pair.b];
    RawPattern p;
    p.pattern_type = "co_occurrence";
    p.description = "'" + a + "' and '" + b + "' frequently appear together (" +
                    std::to_string(pair.shared) + " shared connections)";
    // Three shared connections give 0.3; ten or more give 1.0.
    p.confidence = std::min(static_cast<double>(pair.shared) / 10.0, 1.0);
    p.entity_names = {a, b};
    p.context = {{"shared_count", pair.shared}};
    p.dedup_key = "co_occurrence:" + join({a, b}, /*sorted=*/true);
    out.push_back(std::move(p));
  }
  return out;
}

// Reports hours of the week whose count stands more than two standard deviations above the average
// hour. With 10 memories in one bucket and 11 alone in others, the mean is 21 / 168 = 0.125, the
// deviation about 0.80 and the threshold about 1.73, so only the bucket of 10 passes, with
// confidence 0.9875.
Result<std::vector<RawPattern>> mine_temporal_clusters(KorvaneDB& db, std::size_t min_events,
                                                       double valence_threshold) {
  std::vector<RawPattern> out;
  std::vector<std::vector<BucketEntry>> buckets(kBucketsPerWeek);
  std::size_t rows = 0;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT rid, created_at, valence FROM memories WHERE "
                                              "type = 'episodic' AND consolidation_status = 'active'"));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(st, 0));
      KV_ASSIGN_OR_RETURN(double created_at, db::strict_f64(st, 1));
      KV_ASSIGN_OR_RETURN(double valence, db::strict_f64(st, 2));
      // hour_of_week reduces modulo kBucketsPerWeek, so the index is in range.
      buckets[hour_of_week(created_at)].push_back(BucketEntry{std::move(rid), valence});
      ++rows;
    }
  }
  // With the default minimum of 3, fewer than nine memories in all yield no patterns.
  if (rows < 3 * min_events) return out;
  double total = 0.0;
  for (const auto& b : buckets) total += static_cast<double>(b.size());
  const double mean_count = total / static_cast<double>(kBucketsPerWeek);
  // Reached with no rows only when `min_events` is 0.
  if (mean_count == 0.0) return out;
  double sq = 0.0;
  for (const auto& b : buckets) sq += std::pow(static_cast<double>(b.size()) - mean_count, 2);
  // Empty buckets count in both the mean and the deviation, hence the division by all 168.
  const double threshold = mean_count + 2.0 * std::sqrt(sq / static_cast<double>(kBucketsPerWeek));
  for (std::size_t b = 0; b < kBucketsPerWeek; ++b) {
    const std::size_t n = buckets[b].size();
    // The strict comparison rejects an even spread, where the deviation is 0 and the threshold
    // equals each count. It also keeps out empty buckets when `min_events` is 0.
    if (n < min_events || !(static_cast<double>(n) > threshold)) continue;
    out.push_back(temporal_pattern(b, buckets[b], mean_count, valence_threshold));
  }
  return out;
}

// Compares the average valence of the last two weeks with that of the three before and returns at
// most one pattern.
Result<std::vector<RawPattern>> mine_valence_trends(KorvaneDB& db) {
  std::vector<RawPattern> out;
  // Read once, so the query's cutoff and the week numbers are measured from the same instant.
  const double now = now_secs();
  std::array<std::vector<double>, kValenceWeeks> weeks;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT valence, created_at FROM memories WHERE "
                                              "consolidation_status = 'active' AND created_at > ?1 "
                                              "ORDER BY created_at"));
    KV_TRY(st.bind_double(1, now - kValenceWindowSecs));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(double valence, db::strict_f64(st, 0));
      KV_ASSIGN_OR_RETURN(double created_at, db::strict_f64(st, 1));
      // An age of 10 days gives week 1 and one of 14 days week 2. A creation time ahead of `now`
      // gives a negative age, which truncates to week 0.
      const std::uint64_t w = truncate_unsigned((now - created_at) / kSecsPerDay / 7.0);
      // Guards the array index against rounding at the old end of the window.
      if (w < kValenceWeeks) weeks[w].push_back(valence);
    }
  }
  std::vector<double> recent, baseline;
  for (std::size_t w = 0; w < kValenceWeeks; ++w) {
    auto& into = w < kRecentWeeks ? recent : baseline;
    into.insert(into.end(), weeks[w].begin(), weeks[w].end());
  }
  // Also ensures that neither call to mean() gets an empty vector.
  if (recent.size() < kMinValenceSamples || baseline.size() < kMinValenceSamples) return out;
  const double recent_avg = mean(recent);
  const double baseline_avg = mean(baseline);
  const double delta = recent_avg - baseline_avg;
  // Written as a negation so that a NaN delta ends here rather than becoming a pattern.
  if (!(std::fabs(delta) > kValenceShift)) return out;
  const std::string direction = delta > 0 ? "positive" : "negative";
  RawPattern p;
  p.pattern_type = "valence_trend";
  p.description = "Emotional tone has shifted " + direction + " by " + fixed(std::fabs(delta), 2) +
                  " over recent weeks";
  // Averages of 0.5 and 0.1 give a delta of 0.4: confidence 0.4, and "positive by 0.40" in the
  // text.
  p.confidence = std::min(std::fabs(delta), 1.0);
  p.context = {{"recent_avg", recent_avg},
               {"baseline_avg", baseline_avg},
               {"delta", delta},
               {"direction", direction}};
  // The size of the shift is left out of the key, so a further shift the same way confirms the
  // pattern while one the other way is a separate pattern.
  p.dedup_key = "valence_trend:" + direction;
  out.push_back(std::move(p));
  return out;
}

// Clusters the newest active memories that have an embedding, and reports the clusters spread over
// at least a week.
Result<std::vector<RawPattern>> mine_topic_clusters(KorvaneDB& db, double similarity,
                                                    double window_days) {
  std::vector<RawPattern> out;
  std::vector<consolidate::CandidateRow> rows;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT rid, type, text, embedding, created_at, importance, valence, "
                              "half_life, last_access, metadata, namespace, storage_tier FROM "
                              "memories WHERE "
                              "consolidation_status = 'active' AND embedding IS NOT NULL ORDER BY "
                              "created_at DESC LIMIT 200"));
    // Only the raw rows are read under the guard; turning them into memories and clustering them
    // happen after it is released.
    KV_ASSIGN_OR_RETURN(rows, consolidate::read_candidate_rows(st));
  }
  static_assert(kTopicRows == 200, "the statement's LIMIT");
  KV_ASSIGN_OR_RETURN(std::vector<MemoryWithEmbedding> mems,
                      consolidate::rows_to_memories(db, std::move(rows)));
  if (mems.size() < kTopicMinCluster) return out;
  const auto clusters = consolidate::find_clusters(mems, nullptr, kTopicMinCluster, kTopicMaxCluster,
                                                   similarity, window_days);
  // Taken over all clusters, even those skipped below for a short span. If a cluster of 10 spans 3
  // days and one of 5 spans 9, only the second is reported, with confidence 0.5.
  std::size_t largest = 0;
  for (const auto& c : clusters) largest = std::max(largest, c.size());
  for (const auto& cluster : clusters) {
    if (cluster.size() < kTopicMinCluster) continue;
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
    // Safe to read because the size check above rules out an empty cluster. Among equally
    // important members the first in cluster order stays on top.
    std::size_t top = cluster.front();
    std::vector<std::string> rids;
    for (std::size_t pos : cluster) {
      const MemoryWithEmbedding& m = mems[pos];
      earliest = std::min(earliest, m.created_at);
      latest = std::max(latest, m.created_at);
      if (m.importance > mems[top].importance) top = pos;
      rids.push_back(m.rid);
    }
    const double span = (latest - earliest) / kSecsPerDay;
    // Tested before the summary is made, so nothing is encrypted for a cluster that is not
    // reported.
    if (span < kTopicMinSpanDays) continue;
    KV_ASSIGN_OR_RETURN(TopicSummary summary, topic_summary(db, mems[top]));
    RawPattern p;
    p.pattern_type = "topic_cluster";
    p.description = "Recurring topic (" + std::to_string(cluster.size()) + " memories over " +
                    fixed(span, 0) + " days): " + summary.in_description;
    p.confidence = static_cast<double>(cluster.size()) / static_cast<double>(largest);
    // Copied, not moved: the dedup key below still needs the list.
    p.evidence_rids = rids;
    p.context = {{"cluster_size", cluster.size()},
                 {"span_days", span},
                 {"summary", std::move(summary.in_context)}};
    // The key holds the full membership, so a cluster that gains or loses a memory counts as a
    // different pattern.
    p.dedup_key = "topic_cluster:" + join(std::move(rids), /*sorted=*/true);
    out.push_back(std::move(p));
  }
  return out;
}

// Degree counts live edge rows, not distinct destinations: two edges from one source to the same
// destination add 2 here but only 1 in the co-occurrence graph.
Result<std::vector<RawPattern>> mine_entity_hubs(KorvaneDB& db, std::int64_t min_degree) {
  std::vector<std::pair<std::string, std::int64_t>> hubs;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT src, COUNT(*) as degree FROM edges WHERE "
                                              "tombstoned = 0 GROUP BY src HAVING degree >= ?1 "
                                              "ORDER BY degree DESC LIMIT 10"));
    KV_TRY(st.bind_int64(1, min_degree));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(st, 0));
      KV_ASSIGN_OR_RETURN(std::int64_t degree, db::strict_int64(st, 1));
      hubs.emplace_back(std::move(name), degree);
    }
  }
  std::vector<RawPattern> out;
  // The query sorts by degree, so the first hub has the highest. The 1.0 for an empty list is
  // never used as a divisor, as the loop then has nothing to visit.
  const double largest = hubs.empty() ? 1.0 : static_cast<double>(hubs.front().second);
  for (auto& [name, degree] : hubs) {
    RawPattern p;
    p.pattern_type = "entity_hub";
    p.description = "'" + name + "' is a central entity with " + std::to_string(degree) + " connections";
    // Relative to the strongest hub of this run: degrees 20 and 10 give 1.0 and 0.5.
    p.confidence = static_cast<double>(degree) / largest;
    p.entity_names = {name};
    p.context = {{"entity", name}, {"degree", degree}};
    p.dedup_key = "entity_hub:" + name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace korvane::patterns
