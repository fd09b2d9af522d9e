// Preference episodes, the impression score and the pairwise loss. See
// engine/learning/preference.h.

#include "engine/learning/preference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/strict_columns.h"
#include "engine/engine.h"
#include "engine/learning/ranking_labels.h"

namespace korvane {
namespace {

constexpr std::string_view kReadEpoch =
    "SELECT value FROM meta WHERE key = 'ranking_feature_epoch'";
constexpr std::string_view kLabelJoin =
    "SELECT i.episode_id, i.rid, i.f_similarity, i.f_decay, i.f_recency, i.f_importance, "
    "i.f_valence, i.keyword_boosted, i.created_at, l.polarity, l.weight, l.source, l.created_at "
    "FROM ranking_labels l JOIN recall_impressions i ON i.episode_id = l.episode_id AND "
    "i.rid = l.rid WHERE i.created_at >= ?1 ORDER BY i.episode_id, i.rank";

// Slope of the similarity gate around `gate_tau`.
constexpr double kGateSlope = 12.0;
// The freshness blend's divisor never falls below this, so zero weights
// give a blend of 0 rather than a division by zero.
constexpr double kMinFreshnessWeight = 1e-9;
// The importance weight is `alpha_imp` scaled so the seeded 0.8 gives 0.4.
constexpr double kSeededAlphaImp = 0.8;
constexpr double kImportanceAtSeed = 0.4;
constexpr double kFreshnessShare = 0.22;
constexpr double kReservedShare = 0.38;
// ln 1.3 as the ranking has always written it (16 digits); the exponent
// lifts a score by at most 1.3x.
constexpr double kLnBoost = 0.2623642644674919;
constexpr double kMaxValenceLift = 0.3;
constexpr double kMinKeywordLift = 0.2;

// Episodes scale to one unit with an explicit label, half a unit without.
constexpr double kExplicitEpisodeScale = 1.0;
constexpr double kImplicitEpisodeScale = 0.5;

double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

// The parts of a score that depend only on the weights; computed once per
// loss evaluation rather than once per pair.
struct WeightTerms {
  double importance_weight;  // a
  double normaliser;         // n
  double freshness_divisor;

  explicit WeightTerms(const LearnedWeights& w)
      : importance_weight(clamp01(w.alpha_imp / kSeededAlphaImp * kImportanceAtSeed)),
        normaliser(importance_weight + kFreshnessShare + kReservedShare),
        freshness_divisor(std::max(w.w_decay + w.w_recency, kMinFreshnessWeight)) {}
};

double valence_factor(double v) {
  if (std::isnan(v)) return 1.0;
  const double u = std::max(v, -1.0);
  if (u > 1.0) return 1.0 + kMaxValenceLift;
  return 1.0 + kMaxValenceLift * std::fabs(u);
}

// `Row` is a LabeledImpression or the pair table's compact feature row.
template <typename Row>
double score_with(const WeightTerms& t, const LearnedWeights& w, const Row& row) {
  const double s = row.f_similarity;
  const double gate = 1.0 / (1.0 + std::exp(-kGateSlope * (s - w.gate_tau)));
  const double fresh =
      clamp01((w.w_decay * row.f_decay + w.w_recency * row.f_recency) / t.freshness_divisor);
  double b = kFreshnessShare * fresh + t.importance_weight * clamp01(row.f_importance) * gate;
  if (t.normaliser > 1.0) b /= t.normaliser;
  double score = w.w_sim * s * std::exp(b * kLnBoost) * valence_factor(row.f_valence);
  if (row.keyword_boosted) score += std::max(1.0 - s, kMinKeywordLift) * w.keyword_boost;
  return score;
}

// The epoch as stored; anything missing or unreadable counts every impression.
double read_epoch(db::Connection& conn) {
  auto stmt = conn.prepare(kReadEpoch);
  if (!stmt.ok()) return 0.0;
  auto row = stmt->step();
  if (!row.ok() || !*row || stmt->column_is_null(0)) return 0.0;
  const std::string text = stmt->column_text(0);
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0.0;
  return value;
}

Result<LabeledImpression> read_row(const db::Statement& stmt) {
  LabeledImpression row;
  KV_ASSIGN_OR_RETURN(row.episode_id, db::strict_text(stmt, 0));
  KV_ASSIGN_OR_RETURN(row.f_similarity, db::strict_f64(stmt, 2));
  KV_ASSIGN_OR_RETURN(row.f_decay, db::strict_f64(stmt, 3));
  KV_ASSIGN_OR_RETURN(row.f_recency, db::strict_f64(stmt, 4));
  KV_ASSIGN_OR_RETURN(row.f_importance, db::strict_f64(stmt, 5));
  KV_ASSIGN_OR_RETURN(row.f_valence, db::strict_f64(stmt, 6));
  KV_ASSIGN_OR_RETURN(std::int64_t boosted, db::strict_int64(stmt, 7));
  row.keyword_boosted = boosted != 0;
  KV_ASSIGN_OR_RETURN(row.created_at, db::strict_f64(stmt, 8));
  KV_ASSIGN_OR_RETURN(std::int64_t polarity, db::strict_int64(stmt, 9));
  if (polarity < std::numeric_limits<std::int32_t>::min() ||
      polarity > std::numeric_limits<std::int32_t>::max()) {
    return Error::database("ranking_labels.polarity out of range");
  }
  row.polarity = static_cast<std::int32_t>(polarity);
  KV_ASSIGN_OR_RETURN(row.weight, db::strict_f64(stmt, 10));
  KV_ASSIGN_OR_RETURN(row.source, db::strict_text(stmt, 11));
  KV_ASSIGN_OR_RETURN(row.label_created_at, db::strict_f64(stmt, 12));
  return row;
}

// One episode's pairs and summary; false when it lacks a polarity.
bool complete_episode(Episode& e) {
  std::vector<std::size_t> positives, negatives;
  for (std::size_t i = 0; i < e.impressions.size(); ++i) {
    const LabeledImpression& row = e.impressions[i];
    if (row.polarity > 0) positives.push_back(i);
    if (row.polarity < 0) negatives.push_back(i);
    if (row.source == kLabelExplicit) e.has_explicit = true;
  }
  if (positives.empty() || negatives.empty()) return false;
  const double scale = e.has_explicit ? kExplicitEpisodeScale : kImplicitEpisodeScale;
  double total = 0.0;
  e.pairs.reserve(positives.size() * negatives.size());
  for (std::size_t i : positives) {
    for (std::size_t j : negatives) {
      const double raw = e.impressions[i].weight * e.impressions[j].weight;
      e.pairs.push_back({i, j, raw});
      total += raw;
    }
  }
  if (total > 0.0) {
    for (PreferencePair& p : e.pairs) p.weight = p.weight / total * scale;
  }
  e.first_seen_at = std::numeric_limits<double>::infinity();
  e.last_label_at = 0.0;
  for (const LabeledImpression& row : e.impressions) {
    // A NaN never replaces the running value.
    if (row.created_at < e.first_seen_at) e.first_seen_at = row.created_at;
    if (row.label_created_at > e.last_label_at) e.last_label_at = row.label_created_at;
  }
  return true;
}

}  // namespace

std::vector<Episode> build_episodes(std::vector<LabeledImpression> rows) {
  // Stable by episode id, so each episode keeps its rows in the order they
  // arrived (rank order) and episodes come out in byte order of their ids.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.episode_id < b.episode_id;
  });
  std::vector<Episode> episodes;
  std::size_t i = 0;
  while (i < rows.size()) {
    Episode e;
    const std::string id = rows[i].episode_id;
    while (i < rows.size() && rows[i].episode_id == id) e.impressions.push_back(std::move(rows[i++]));
    if (complete_episode(e)) episodes.push_back(std::move(e));
  }
  return episodes;
}

double score_impression(const LearnedWeights& w, const LabeledImpression& row) {
  return score_with(WeightTerms(w), w, row);
}

double pair_logistic_loss(double d) {
  if (d > 0.0) return std::log1p(std::exp(-d));
  return std::log1p(std::exp(d)) - d;
}

std::optional<double> episodes_loss(const LearnedWeights& w, const EpisodeRefs& episodes) {
  return PairTable(episodes).loss(w);
}

PairTable::PairTable(const EpisodeRefs& episodes) {
  for (const Episode& e : episodes) {
    const auto base = static_cast<std::uint32_t>(rows_.size());
    for (const LabeledImpression& row : e.impressions) {
      rows_.push_back({row.f_similarity, row.f_decay, row.f_recency, row.f_importance,
                       row.f_valence, row.keyword_boosted});
    }
    for (const PreferencePair& p : e.pairs) {
      pairs_.push_back({base + static_cast<std::uint32_t>(p.winner),
                        base + static_cast<std::uint32_t>(p.loser), p.weight});
    }
  }
}

std::optional<double> PairTable::loss(const LearnedWeights& w) const {
  const WeightTerms terms(w);
  std::vector<double> scores(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) scores[i] = score_with(terms, w, rows_[i]);
  double total_weight = 0.0;
  double total_loss = 0.0;
  for (const Pair& p : pairs_) {
    total_weight += p.weight;
    total_loss += p.weight * pair_logistic_loss(scores[p.winner] - scores[p.loser]);
  }
  if (!(total_weight > 0.0)) return std::nullopt;
  return total_loss / total_weight;
}

Result<std::vector<Episode>> KorvaneDB::load_preference_episodes() {
  std::vector<LabeledImpression> rows;
  {
    ConnGuard guard = conn();
    const double epoch = read_epoch(*guard);
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kLabelJoin));
    KV_TRY(stmt.bind_double(1, epoch));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool more, stmt.step());
      if (!more) break;
      KV_ASSIGN_OR_RETURN(LabeledImpression row, read_row(stmt));
      rows.push_back(std::move(row));
    }
  }
  return build_episodes(std::move(rows));
}

}  // namespace korvane
