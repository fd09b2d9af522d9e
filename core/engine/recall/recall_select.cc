/*
 * Cuts a ranked candidate list down to the results a recall returns and puts them in the requested
 * order. `select_results` takes one of three routes: a greedy pick that favours words not yet
 * covered, a greedy pick that penalises vectors close to earlier picks, or a plain cut to the
 * first k. Both greedy routes first shorten the list to a window and fetch texts or vectors just
 * for that, so the list must arrive best first. The final sort runs on the survivors and so never
 * changes which results are chosen. First-mention order is a separate step, because it reads
 * metadata that lane candidates do not carry yet.
 */
#include "engine/recall/recall_select.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/tuning.h"
#include "base/utf8.h"
#include "vector/kernels.h"
#include "vector/similarity.h"
#include "base/words.h"
#include "engine/engine.h"
#include "engine/recall/recall_capture.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_hydrate.h"
#include "engine/recall/recall_lanes.h"

namespace korvane {
namespace {

constexpr std::string_view kFirstMentionKey = "first_mention_at";

// KORVANEDB_DEBUG_NOVELTY counts as set with any value that is valid UTF-8.
bool novelty_debug_enabled() {
  const char* v = std::getenv("KORVANEDB_DEBUG_NOVELTY");
  return v != nullptr && is_valid_utf8(v);
}

// The line goes out in a single fwrite, so that lines from concurrent recalls do not interleave.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string fmt3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", v);
  return buf;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::vector<std::string> first_rids(const std::vector<RecallResult>& list, std::size_t k) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size() && i < k; ++i) out.push_back(list[i].rid);
  return out;
}

std::vector<std::string> rids_of(const std::vector<RecallResult>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const RecallResult& r : list) out.push_back(r.rid);
  return out;
}

// A total order even when a value is NaN; plain `<` would not give `std::stable_sort` the
// consistent ordering it requires.
bool total_less(double a, double b) { return total_order(a, b) == std::strong_ordering::less; }

// Vectors whose norms are summed side by side.
constexpr std::size_t kNormGroup = 4;

// `vector_norm` of each present vector (0 where absent), bit for bit: the
// `known` ones as given; each other squared norm is still summed in element
// order, but the sums of four vectors of one width run side by side instead
// of one long chain each.
std::vector<double> norms_of(const std::vector<std::optional<std::span<const float>>>& vec_of,
                             const std::vector<double>* known) {
  std::vector<double> norm(vec_of.size(), 0.0);
  std::size_t group[kNormGroup];
  std::size_t filled = 0;
  // Expects four waiting vectors of one width: the length is taken from the first and used to read
  // all four.
  auto flush = [&] {
    const std::size_t n = vec_of[group[0]]->size();
    const float* a = vec_of[group[0]]->data();
    const float* b = vec_of[group[1]]->data();
    const float* c = vec_of[group[2]]->data();
    const float* d = vec_of[group[3]]->data();
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sa += static_cast<double>(a[i]) * static_cast<double>(a[i]);
      sb += static_cast<double>(b[i]) * static_cast<double>(b[i]);
      sc += static_cast<double>(c[i]) * static_cast<double>(c[i]);
      sd += static_cast<double>(d[i]) * static_cast<double>(d[i]);
    }
    norm[group[0]] = std::sqrt(sa);
    norm[group[1]] = std::sqrt(sb);
    norm[group[2]] = std::sqrt(sc);
    norm[group[3]] = std::sqrt(sd);
    filled = 0;
  };
  for (std::size_t i = 0; i < vec_of.size(); ++i) {
    if (!vec_of[i]) continue;
    // A negative known norm means "not computed", and a NaN fails the test too; both are computed
    // here. `known` must be as long as `vec_of`.
    if (known && (*known)[i] >= 0.0) {
      norm[i] = (*known)[i];
      continue;
    }
    // The first waiting vector sets the group's width. With widths 8, 8, 4, 8, 8 the third is
    // computed alone and the other four form one group.
    if (filled > 0 && vec_of[i]->size() != vec_of[group[0]]->size()) {
      norm[i] = vector_norm(*vec_of[i]);  // another width: on its own
      continue;
    }
    group[filled++] = i;
    if (filled == kNormGroup) flush();
  }
  // Fewer than four are left over, too few for `flush`, so they are computed one by one.
  for (std::size_t j = 0; j < filled; ++j) norm[group[j]] = vector_norm(*vec_of[group[j]]);
  return norm;
}

// Novelty selection with the fetch of its pool's texts.
Status run_novelty(KorvaneDB& db, std::vector<RecallResult>& results, std::size_t k, double w) {
  // The pool is never smaller than kNoveltyMinPool unless the list itself is; a huge k saturates
  // and simply takes the whole list.
  const std::size_t p =
      std::min(std::max(saturating_mul(kSelectionWindowPerResult, k), kNoveltyMinPool),
               results.size());
  // Cutting before the fetch bounds how many texts are read. If the fetch then fails, the caller
  // is left with the shortened, unselected list.
  results.resize(p);
  KV_ASSIGN_OR_RETURN(TextMetadataMap fetched, db.fetch_text_metadata_by_rids(rids_of(results)));
  for (RecallResult& r : results) {
    auto it = fetched.find(r.rid);
    // A rid missing from the fetch keeps the text it had; if that is empty, it competes on its
    // score alone.
    if (it != fetched.end()) r.text = it->second.text;
  }
  if (novelty_debug_enabled()) {
    const auto hydrated = static_cast<std::size_t>(std::count_if(
        results.begin(), results.end(), [](const RecallResult& r) { return !r.text.empty(); }));
    // Copied before the selection, which moves the results around.
    const std::vector<std::string> before = first_rids(results, k);
    apply_novelty_selection(results, k, w);
    const bool reordered = first_rids(results, k) != before;
    print_line("[novelty] w=" + fmt3(w) + " pool=" + std::to_string(p) +
               " hydrated=" + std::to_string(hydrated) + " top_k=" + std::to_string(k) +
               " reordered=" + bool_text(reordered) + "\n");
  } else {
    apply_novelty_selection(results, k, w);
  }
  // The selection only reorders, with its picks in front, so this cut is what drops the rest.
  if (results.size() > k) results.resize(k);
  return ok_status();
}

// Diversity selection with the fetch of its window's vectors.
Status run_diversity(KorvaneDB& db, std::vector<RecallResult>& results, std::size_t k,
                     const CarriedRows* carried) {
  const std::size_t window = std::min(saturating_mul(kSelectionWindowPerResult, k), results.size());
  results.resize(window);
  // The comparison is with the cut window, so it has to come after the resize.
  if (carried && carried->rows.size() < window) carried = nullptr;
  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(db, rids_of(results), carried));
  // Spans do not own their floats, so `vectors` has to stay in scope until `mmr_select` has
  // returned.
  std::vector<std::optional<std::span<const float>>> vec_of(results.size());
  std::vector<double> norms(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    vec_of[i] = vectors.at(i);
    norms[i] = vectors.norm_at(i);
  }
  MmrPickObserver observer;
  if (capture::enabled()) {
    // With capture off the observer stays empty and `mmr_select` skips the call, so no JSON is
    // built.
    observer = [&db](const MmrPick& pick) {
      nlohmann::json data = {{"step", pick.step},
                             {"chosen", pick.chosen->rid},
                             {"relevance_bits", capture::bits_text(pick.chosen->score)},
                             {"mmr_bits", capture::bits_text(pick.mmr)},
                             {"has_emb", pick.has_embedding}};
      capture::emit(&db, "mmr_step", std::move(data));
    };
  }
  results = mmr_select(std::move(results), vec_of, k, tuning().mmr_lambda, observer, &norms);
  return ok_status();
}

}  // namespace

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  // Dividing first detects the overflow without causing it, and the zero test guards the division.
  // For a = 4, any b above max / 4 gives the maximum.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::numeric_limits<std::size_t>::max();
  }
  return a * b;
}

std::unordered_set<std::string> content_tokens(std::string_view text) {
  // A set, so a word repeated within one text counts once in its novelty share.
  std::unordered_set<std::string> tokens;
  for_each_alnum_word(text, kContentTokenMinBytes,
                      [&](std::string word) { tokens.insert(std::move(word)); });
  return tokens;
}

// Greedy selection: each pass takes the candidate with the best mix of unseen words and relative
// score, then marks its words as covered. Nothing is covered in the first pass, so every text with
// tokens has novelty 1 there and the scores decide among them. The list keeps its length; the
// picks move to the front.
void apply_novelty_selection(std::vector<RecallResult>& list, std::size_t k, double w) {
  // Written as a negation so that a NaN weight also leaves the list alone.
  if (!(w > 0.0) || list.size() < 2 || k == 0) return;
  double m = -DBL_MAX;
  for (const RecallResult& r : list) {
    if (!std::isnan(r.score) && r.score > m) m = r.score;
  }
  // Scores are divided by m, so a zero or negative maximum would break or reverse their ranking. A
  // list of nothing but NaN scores ends here too, since m then still holds its starting value.
  if (m <= 0.0) return;

  std::vector<std::unordered_set<std::string>> tokens;
  tokens.reserve(list.size());
  for (const RecallResult& r : list) tokens.push_back(content_tokens(r.text));
  std::unordered_set<std::string> covered;
  std::vector<bool> taken(list.size(), false);
  std::vector<std::size_t> picks;

  const std::size_t passes = std::min(k, list.size());
  for (std::size_t pass = 0; pass < passes; ++pass) {
    double best = -DBL_MAX;
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (taken[i]) continue;
      double novelty = 0.0;
      // Without tokens there is no share to compute: the novelty stays 0 and 0 / 0 is avoided.
      if (!tokens[i].empty()) {
        const auto fresh = std::count_if(tokens[i].begin(), tokens[i].end(),
                                         [&](const std::string& t) { return !covered.contains(t); });
        novelty = static_cast<double>(fresh) / static_cast<double>(tokens[i].size());
      }
      // With w = 0.5 and m = 0.8, a text scoring 0.8 whose words are all covered gets 0 + 0.5 =
      // 0.5, while one scoring 0.6 with half its words new gets 0.25 + 0.375 = 0.625 and wins.
      const double value = w * novelty + (1.0 - w) * list[i].score / m;
      // The strict comparison gives ties to the earlier, better ranked candidate, and a NaN value
      // never wins.
      if (value > best) {
        best = value;
        winner = i;
      }
    }
    // Reached when the remaining values are all unusable, such as NaN; those candidates keep their
    // order behind the picks.
    if (!winner) break;
    taken[*winner] = true;
    covered.insert(tokens[*winner].begin(), tokens[*winner].end());
    picks.push_back(*winner);
  }

  std::vector<RecallResult> reordered;
  reordered.reserve(list.size());
  for (std::size_t i : picks) reordered.push_back(std::move(list[i]));
  // What was not picked follows in its old order. `taken` tells which entries have already been
  // moved from.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!taken[i]) reordered.push_back(std::move(list[i]));
  }
  list = std::move(reordered);
}

std::vector<RecallResult> mmr_select(std::vector<RecallResult> window,
                                     const std::unordered_map<std::string, std::vector<float>>& vectors,
                                     std::size_t k, double lambda, const MmrPickObserver& on_pick) {
  std::vector<std::optional<std::span<const float>>> vec_of(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    auto it = vectors.find(window[i].rid);
    // The span points into the caller's map, which must outlive the call; a rid without an entry
    // stays without a vector.
    if (it != vectors.end()) vec_of[i] = it->second;
  }
  return mmr_select(std::move(window), vec_of, k, lambda, on_pick);
}

// Greedy selection by maximal marginal relevance. The first entry is picked unconditionally, so
// the window must arrive best first; each later pick weighs a candidate's score against its
// closest similarity to the picks so far. Unlike the novelty pass, candidates that are not picked
// are dropped.
std::vector<RecallResult> mmr_select(std::vector<RecallResult> window,
                                     const std::vector<std::optional<std::span<const float>>>& vec_of,
                                     std::size_t k, double lambda, const MmrPickObserver& on_pick,
                                     const std::vector<double>* norms) {
  std::vector<RecallResult> selected;
  // The first pick below is taken without a check, so an empty window or k = 0 has to end here.
  if (window.empty() || k == 0) return selected;
  // Each candidate's norm once, and the dot products by the dispatched
  // kernel: the cosine of `cosine_similarity`, but for the grouping of the
  // kernel's additions (the last bits of a double).
  const std::vector<double> norm = norms_of(vec_of, norms);
  auto cosine = [&](std::size_t a, std::size_t b) {
    // An absent vector has norm 0 as well, so this test also keeps the empty optional from being
    // dereferenced.
    if (norm[a] == 0.0 || norm[b] == 0.0) return 0.0;
    return dot_f64(*vec_of[a], *vec_of[b]) / (norm[a] * norm[b]);
  };
  // The greatest similarity of each candidate to any pick so far, brought up
  // to date with each new pick instead of recomputed against all of them.
  std::vector<double> max_sim(window.size(), 0.0);
  std::vector<bool> taken(window.size(), false);
  auto note_sim = [&](std::size_t i, double sim) {
    if (!std::isnan(sim) && sim > max_sim[i]) max_sim[i] = sim;
  };
  std::vector<double> widened;
  auto note_pick = [&](std::size_t p) {
    // Marked first, so that the loop below does not compare the pick with itself.
    taken[p] = true;
    if (!vec_of[p]) return;
    // Candidates of the pick's width are measured four at a time against
    // the pick widened once, by the kernel that sums each dot product
    // exactly as `dot_f64` does.
    const std::span<const float> pv = *vec_of[p];
    widened.assign(pv.begin(), pv.end());
    std::size_t batch[kDotBatch];
    const float* vectors[kDotBatch];
    double dots[kDotBatch];
    std::size_t filled = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (taken[i] || !vec_of[i]) continue;
      // Zero norms must not reach the batch, which divides by them; `cosine` returns 0 for those.
      if (vec_of[i]->size() != pv.size() || norm[i] == 0.0 || norm[p] == 0.0) {
        note_sim(i, cosine(i, p));
        continue;
      }
      batch[filled] = i;
      vectors[filled] = vec_of[i]->data();
      if (++filled < kDotBatch) continue;
      dot_f64_many_widened(widened.data(), vectors, pv.size(), dots);
      for (std::size_t j = 0; j < kDotBatch; ++j) {
        note_sim(batch[j], dots[j] / (norm[batch[j]] * norm[p]));
      }
      filled = 0;
    }
    // The incomplete last batch must be counted before the next choice, or these candidates would
    // compete with outdated similarities.
    for (std::size_t j = 0; j < filled; ++j) note_sim(batch[j], cosine(batch[j], p));
  };
  std::vector<std::size_t> order{0};
  note_pick(0);

  // Can end with fewer than k picks, when the candidates left are duplicates or have unusable
  // scores.
  while (order.size() < k) {
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < window.size(); ++i) {
      // A candidate over the limit is out for good, since its greatest similarity never falls; one
      // exactly at the limit may still be picked.
      if (taken[i] || max_sim[i] > kMmrDuplicateSimilarity) continue;
      // With lambda 0.7, a score of 0.9 at similarity 0.8 gives 0.63 - 0.24 = 0.39, and a score of
      // 0.7 at similarity 0.2 gives 0.49 - 0.06 = 0.43, so the less similar one wins if neither is
      // over the limit.
      const double mmr = lambda * window[i].score - (1.0 - lambda) * max_sim[i];
      if (mmr > best) {
        best = mmr;
        winner = i;
      }
    }
    if (!winner) break;
    // Steps start at 1, as the unconditional first pick is not reported. The pointer is good only
    // during the call, because the picks are moved out of the window afterwards.
    if (on_pick) on_pick(MmrPick{order.size(), &window[*winner], best, vec_of[*winner].has_value()});
    order.push_back(*winner);
    note_pick(*winner);
  }
  selected.reserve(order.size());
  for (std::size_t i : order) selected.push_back(std::move(window[i]));
  return selected;
}

// Both sorts put the largest value first by swapping the arguments. Being stable, they keep the
// selection's order among equal values; other orders leave the list as it is.
void apply_pre_hydration_order(std::vector<RecallResult>& results, RecallOrder order) {
  if (order == RecallOrder::kCertainty) {
    std::stable_sort(results.begin(), results.end(), [](const RecallResult& a, const RecallResult& b) {
      return total_less(b.certainty, a.certainty);
    });
  } else if (order == RecallOrder::kRecency) {
    std::stable_sort(results.begin(), results.end(), [](const RecallResult& a, const RecallResult& b) {
      return total_less(b.created_at, a.created_at);
    });
  }
}

// Takes the metadata's time only if it is a finite number; a missing key, a numeric string or
// metadata not yet loaded falls back to the creation time.
double first_mention_key(const RecallResult& r) {
  if (r.metadata.is_object()) {
    auto it = r.metadata.find(kFirstMentionKey);
    if (it != r.metadata.end() && it->is_number()) {
      const double v = it->get<double>();
      if (std::isfinite(v)) return v;
    }
  }
  return r.created_at;
}

// Oldest first: a memory created at 300 but first mentioned at 100 comes before one created at 200
// without a mention time. The rid settles the remaining ties, so the order does not depend on the
// input's.
void apply_first_mention_order(std::vector<RecallResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const RecallResult& a, const RecallResult& b) {
    if (auto o = total_order(first_mention_key(a), first_mention_key(b)); o != 0) return o < 0;
    if (auto o = total_order(a.created_at, b.created_at); o != 0) return o < 0;
    return a.rid < b.rid;
  });
}

std::size_t selection_reads(std::size_t top_k) {
  // The largest number of leading results that the three routes of `select_results` can look at.
  return std::max({saturating_mul(kSelectionWindowPerResult, top_k), kNoveltyMinPool, top_k});
}

Status select_results(KorvaneDB& db, std::vector<RecallResult>& results, std::size_t fused_count,
                      std::size_t top_k, RecallOrder order, const SelectionDebugInfo& debug,
                      const CarriedRows* carried) {
  const double w = tuning().novelty_weight;
  // The list may have been shortened before the call, so the route is chosen by the number of
  // fused candidates, not just by what is left.
  const std::size_t n = std::max(fused_count, results.size());
  const std::size_t k = top_k;
  const std::size_t gate = std::max(kMmrMinPool, saturating_mul(kMmrGatePerResult, k));
  const bool novelty = w > 0.0 && n > k;
  if (novelty_debug_enabled()) {
    print_line("[novelty-gate] w=" + fmt3(w) + " vec_candidates=" +
               std::to_string(debug.vec_candidates) + " fetch_k=" + std::to_string(debug.fetch_k) +
               " scored=" + std::to_string(n) + " top_k=" + std::to_string(k) +
               " enters=" + bool_text(novelty) + "\n");
  }
  // A positive weight gives novelty precedence whenever there is something to leave out; diversity
  // runs only with novelty off and at least `gate` candidates.
  if (novelty) {
    KV_TRY(run_novelty(db, results, k, w));
  } else if (!(w > 0.0) && n > k && n >= gate) {
    KV_TRY(run_diversity(db, results, k, carried));
  } else if (results.size() > k) {
    results.resize(k);
  }
  apply_pre_hydration_order(results, order);
  return ok_status();
}

}  // namespace korvane
