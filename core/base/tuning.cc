#include "base/tuning.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index just past a run of ASCII digits starting at `i`.
std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// True when `s` is exactly [sign] (digits ['.' digits*] | '.' digits) [exp].
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_end = skip_digits(s, i);
  bool any_digit = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_end = skip_digits(s, i + 1);
    any_digit = any_digit || frac_end > i + 1;
    i = frac_end;
  }
  if (!any_digit) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_end = skip_digits(s, i);
    if (exp_end == i) return false;
    i = exp_end;
  }
  return i == s.size();
}

// strtod under the "C" locale, so a host that changed LC_NUMERIC cannot turn
// "0.5" into 0. Overflow yields ±HUGE_VAL (refused later as not finite);
// underflow yields zero or a subnormal, which is a usable value.
double strtod_c(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

double clamp_at_least(double v, double lo) { return std::max(v, lo); }
double clamp_unit(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Room for any finite double in fixed form: up to 309 integer digits, a sign,
// the point and the few decimals the fingerprint asks for.
constexpr std::size_t kFixedBufferSize = 400;

// Appends `v` in fixed-point notation with `decimals` digits after the point.
// Locale-independent. Every knob is finite, so the buffer always suffices.
void append_fixed(std::string& out, double v, int decimals) {
  std::array<char, kFixedBufferSize> buf;
  // Adding +0 turns a -0 into +0: "-0" is no negative setting, and must not
  // print a fingerprint of its own.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v + 0.0,
                           std::chars_format::fixed, decimals);
  if (res.ec == std::errc()) out.append(buf.data(), res.ptr);
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

double read_knob(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                 std::string_view name, double fallback) {
  std::optional<std::string> text = lookup(name);
  if (!text) return fallback;
  return parse_knob_f64(*text).value_or(fallback);
}

}  // namespace

std::optional<double> parse_knob_f64(std::string_view text) {
  // The words inf, infinity and nan would parse but are never finite, so they
  // are refused together with everything else outside the decimal grammar.
  if (!is_decimal_literal(text)) return std::nullopt;
  const double v = strtod_c(std::string(text));
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double env_f64(const char* name, double fallback) {
  return read_knob(process_env, name, fallback);
}

Tuning Tuning::from_env() { return from_lookup(process_env); }

Tuning Tuning::from_lookup(
    const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  const Tuning d;  // the defaults
  Tuning t;
  t.policy_budget = read_knob(lookup, "KORVANEDB_POLICY_BUDGET", d.policy_budget);
  t.pw_freshness = read_knob(lookup, "KORVANEDB_PW_FRESHNESS", d.pw_freshness);
  t.pw_importance = read_knob(lookup, "KORVANEDB_PW_IMPORTANCE", d.pw_importance);
  t.pw_graph = read_knob(lookup, "KORVANEDB_PW_GRAPH", d.pw_graph);
  t.pw_agreement = read_knob(lookup, "KORVANEDB_PW_AGREEMENT", d.pw_agreement);
  t.pw_usage = read_knob(lookup, "KORVANEDB_PW_USAGE", d.pw_usage);
  t.gate_tau = read_knob(lookup, "KORVANEDB_GATE_TAU", d.gate_tau);
  t.gate_k = read_knob(lookup, "KORVANEDB_GATE_K", d.gate_k);
  t.lane_lift_max = read_knob(lookup, "KORVANEDB_LANE_LIFT_MAX", d.lane_lift_max);
  t.fts_min_sim = read_knob(lookup, "KORVANEDB_FTS_MIN_SIM", d.fts_min_sim);
  t.cold_min_sim = read_knob(lookup, "KORVANEDB_COLD_MIN_SIM", d.cold_min_sim);
  t.valence_min_sim = read_knob(lookup, "KORVANEDB_VALENCE_MIN_SIM", d.valence_min_sim);
  t.mmr_lambda = read_knob(lookup, "KORVANEDB_MMR_LAMBDA", d.mmr_lambda);
  t.keyword_boost = read_knob(lookup, "KORVANEDB_KEYWORD_BOOST", d.keyword_boost);
  t.quota_vector = read_knob(lookup, "KORVANEDB_QUOTA_VECTOR", d.quota_vector);
  t.quota_lexical = read_knob(lookup, "KORVANEDB_QUOTA_LEXICAL", d.quota_lexical);
  t.quota_claims = read_knob(lookup, "KORVANEDB_QUOTA_CLAIMS", d.quota_claims);
  t.quota_graph = read_knob(lookup, "KORVANEDB_QUOTA_GRAPH", d.quota_graph);
  t.quota_exploration = read_knob(lookup, "KORVANEDB_QUOTA_EXPLORATION", d.quota_exploration);
  t.novelty_weight = read_knob(lookup, "KORVANEDB_NOVELTY_WEIGHT", d.novelty_weight);

  t.policy_budget = clamp_at_least(t.policy_budget, 1.0);
  for (double* v : {&t.pw_freshness, &t.pw_importance, &t.pw_graph, &t.pw_agreement,
                    &t.pw_usage, &t.gate_k, &t.lane_lift_max}) {
    *v = clamp_at_least(*v, 0.0);
  }
  for (double* v : {&t.gate_tau, &t.mmr_lambda, &t.quota_vector, &t.quota_lexical,
                    &t.quota_claims, &t.quota_graph, &t.quota_exploration, &t.novelty_weight}) {
    *v = clamp_unit(*v);
  }
  return t;
}

double Tuning::policy_weight_scale() const {
  const double sum = pw_freshness + pw_importance + pw_graph + pw_agreement + pw_usage;
  return sum > 1.0 ? 1.0 / sum : 1.0;
}

std::string Tuning::fingerprint() const {
  const double s = policy_weight_scale();
  std::string out;
  out += "budget=";
  append_fixed(out, policy_budget, 3);
  out += " w=[f";
  append_fixed(out, pw_freshness * s, 3);
  out += ",i";
  append_fixed(out, pw_importance * s, 3);
  out += ",g";
  append_fixed(out, pw_graph * s, 3);
  out += ",a";
  append_fixed(out, pw_agreement * s, 3);
  out += ",u";
  append_fixed(out, pw_usage * s, 3);
  out += "] gate=(";
  append_fixed(out, gate_tau, 3);
  out += ",";
  append_fixed(out, gate_k, 1);
  out += ") lane=";
  append_fixed(out, lane_lift_max, 3);
  out += " floors=[fts";
  append_fixed(out, fts_min_sim, 3);
  out += ",cold";
  append_fixed(out, cold_min_sim, 3);
  out += ",val";
  append_fixed(out, valence_min_sim, 3);
  out += "] mmr=";
  append_fixed(out, mmr_lambda, 2);
  out += " nov=";
  append_fixed(out, novelty_weight, 3);
  return out;
}

const Tuning& tuning() {
  static const Tuning kProcessTuning = Tuning::from_env();
  return kProcessTuning;
}

}  // namespace korvane
