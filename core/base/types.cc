/*
 * Converts the engine's link kinds, trigger types, learned weights and synthesis records to text
 * or JSON and back. Kinds go through name tables indexed by enum value. JSON text passes
 * parse_json_strict, then an object check, then typed field readers, and the first failure is
 * returned as a serialization error. The readers are templates so that one body serves both
 * nlohmann::json and ordered_json. Writers use ordered_json, which keeps keys in the order they
 * are set.
 */
#include "base/types.h"

#include <array>
#include <set>

namespace korvane {
namespace {

// The position of a name is its LinkType::Kind value: from_str_lenient casts the index to a Kind
// and as_str indexes with it. The order here must therefore match the enum, or names silently
// change meaning.
constexpr std::array<std::string_view, 6> kBuiltinLinkNames = {
    "advances", "supersedes", "contradicts", "supports", "questions", "derived_from",
};
constexpr std::string_view kCustomPrefix = "custom:";

// Indexed by TriggerType in both directions, so a new trigger needs its name at the matching
// position and a larger array size.
constexpr std::array<std::string_view, 9> kTriggerNames = {
    "decay_review",         "consolidation_ready", "conflict_escalation",
    "temporal_drift",       "redundancy",          "relationship_insight",
    "valence_trend",        "entity_anomaly",      "pattern_discovered",
};

// The reader's words for a value it did not expect, e.g. `integer `5``.
template <typename Json>
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump() supplies the quotes and escapes, so the text abc is described as string "abc".
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The string "5" where a number is due gives: invalid type: string "5", expected f64.
template <typename Json>
Error invalid_type(const Json& v, std::string_view expected) {
  return Error::serialization("invalid type: " + describe_unexpected(v) + ", expected " +
                              std::string(expected));
}

Error missing_field(std::string_view key) {
  return Error::serialization("missing field `" + std::string(key) + "`");
}

// Typed field readers shared by every record read from JSON.
template <typename Json>
Result<const Json*> field(const Json& obj, std::string_view key) {
  // The result points into obj and is valid only while obj lives unchanged. A key that is present
  // with a null value is found here, and the typed reader then refuses it as an invalid type, not
  // as a missing field.
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return missing_field(key);
  return &*it;
}

// Integers are accepted too, so a weight written as 1 reads back as 1.0.
template <typename Json>
Result<double> read_f64(const Json& obj, std::string_view key) {
  KV_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (!v->is_number()) return invalid_type(*v, "f64");
  return v->template get<double>();
}

// The parser stores non-negative integers as unsigned, so both forms must be handled.
// 9223372036854775807 is accepted, while 9223372036854775808 gets an "invalid value" error because
// a cast would turn it negative. A float such as 1.0 is refused even though it is whole.
template <typename Json>
Result<std::int64_t> read_i64(const Json& obj, std::string_view key) {
  KV_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->template get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return Error::serialization("invalid value: integer `" + v->dump() + "`, expected i64");
  }
  return invalid_type(*v, "i64");
}

template <typename Json>
Result<std::string> read_string(const Json& obj, std::string_view key) {
  KV_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (!v->is_string()) return invalid_type(*v, "a string");
  return v->template get<std::string>();
}

template <typename Json>
Result<bool> read_bool(const Json& obj, std::string_view key) {
  KV_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return v->template get<bool>();
}

// Fields are read in a fixed order and the first bad one decides the error. Keys that are not
// asked for are ignored.
template <typename Json>
Result<SynthesisDependency> dependency_from(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct SynthesisDependency");
  SynthesisDependency d;
  KV_ASSIGN_OR_RETURN(d.source_rid, read_string(v, "source_rid"));
  KV_ASSIGN_OR_RETURN(d.source_revision_num, read_i64(v, "source_revision_num"));
  KV_ASSIGN_OR_RETURN(d.is_direct, read_bool(v, "is_direct"));
  return d;
}

// One bad dependency fails the whole record, so a caller never gets a partial list. The array
// itself is required, but it may be empty.
template <typename Json>
Result<SynthesisAdmission> admission_from(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct SynthesisAdmission");
  SynthesisAdmission a;
  KV_ASSIGN_OR_RETURN(a.axis, read_string(v, "axis"));
  KV_ASSIGN_OR_RETURN(a.granularity, read_string(v, "granularity"));
  KV_ASSIGN_OR_RETURN(a.logical_key, read_string(v, "logical_key"));
  KV_ASSIGN_OR_RETURN(a.evidence_version, read_string(v, "evidence_version"));
  KV_ASSIGN_OR_RETURN(const Json* deps, field(v, "dependencies"));
  if (!deps->is_array()) return invalid_type(*deps, "a sequence");
  a.dependencies.reserve(deps->size());
  for (const auto& d : *deps) {
    KV_ASSIGN_OR_RETURN(auto dep, dependency_from(d));
    a.dependencies.push_back(std::move(dep));
  }
  return a;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the part after it is the reader's own text with line and column.
std::string strip_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // Copied because the view points into the exception's message, which does not outlive the
  // handler.
  return std::string(what);
}

}  // namespace

RecallQuery& RecallQuery::memory_type(std::string_view v) {
  memory_type_filter = std::string(v);
  return *this;
}
RecallQuery& RecallQuery::namespace_(std::string_view v) {
  namespace_filter = std::string(v);
  return *this;
}
RecallQuery& RecallQuery::domain(std::string_view v) {
  domain_filter = std::string(v);
  return *this;
}
RecallQuery& RecallQuery::source(std::string_view v) {
  source_filter = std::string(v);
  return *this;
}
// Turns expansion on and replaces the query text in one step, so an earlier query_text is lost.
RecallQuery& RecallQuery::expand_entities(std::string_view text) {
  expand_entities_enabled = true;
  query_text = std::string(text);
  return *this;
}

// Never fails: a name outside the table becomes a custom kind. "foo" and "custom:foo" both give
// the custom name foo, which as_str prints as "custom:foo", so reading and printing again changes
// nothing more.
LinkType LinkType::from_str_lenient(std::string_view s) {
  for (std::size_t i = 0; i < kBuiltinLinkNames.size(); ++i) {
    if (s == kBuiltinLinkNames[i]) return LinkType(static_cast<Kind>(i));
  }
  // The rest after the prefix is not compared with the built-in names again,
  // so "custom:supports" stays a custom kind and prints back unchanged.
  if (s.substr(0, kCustomPrefix.size()) == kCustomPrefix) s.remove_prefix(kCustomPrefix.size());
  return LinkType(Kind::kCustom, std::string(s));
}

std::string LinkType::as_str() const {
  // Custom kinds must be handled before the lookup, as the table has no entry for them.
  if (kind_ == Kind::kCustom) return std::string(kCustomPrefix) + name_;
  return std::string(kBuiltinLinkNames[static_cast<std::size_t>(kind_)]);
}

// The view refers to a string literal, so it stays valid for the life of the program.
std::string_view trigger_type_as_str(TriggerType t) {
  return kTriggerNames[static_cast<std::size_t>(t)];
}

TriggerType trigger_type_from_str(std::string_view s) {
  for (std::size_t i = 0; i < kTriggerNames.size(); ++i) {
    if (s == kTriggerNames[i]) return static_cast<TriggerType>(i);
  }
  // An unknown name falls back to this value, and the caller cannot tell it from a real
  // "decay_review".
  return TriggerType::kDecayReview;
}

// The weights must be finite to survive a round trip: nlohmann writes NaN and infinity as null,
// which from_json refuses.
std::string LearnedWeights::to_json() const {
  nlohmann::ordered_json j;
  j["w_sim"] = w_sim;
  j["w_decay"] = w_decay;
  j["w_recency"] = w_recency;
  j["gate_tau"] = gate_tau;
  j["alpha_imp"] = alpha_imp;
  j["keyword_boost"] = keyword_boost;
  j["generation"] = generation;
  return j.dump();
}

// All seven keys are required; a missing one is an error and does not fall back to the field's
// default.
Result<LearnedWeights> LearnedWeights::from_json(std::string_view text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json j, parse_json_strict(text));
  if (!j.is_object()) return invalid_type(j, "struct LearnedWeights");
  LearnedWeights w;
  KV_ASSIGN_OR_RETURN(w.w_sim, read_f64(j, "w_sim"));
  KV_ASSIGN_OR_RETURN(w.w_decay, read_f64(j, "w_decay"));
  KV_ASSIGN_OR_RETURN(w.w_recency, read_f64(j, "w_recency"));
  KV_ASSIGN_OR_RETURN(w.gate_tau, read_f64(j, "gate_tau"));
  KV_ASSIGN_OR_RETURN(w.alpha_imp, read_f64(j, "alpha_imp"));
  KV_ASSIGN_OR_RETURN(w.keyword_boost, read_f64(j, "keyword_boost"));
  KV_ASSIGN_OR_RETURN(w.generation, read_i64(j, "generation"));
  return w;
}

nlohmann::ordered_json SynthesisDependency::to_json() const {
  nlohmann::ordered_json j;
  j["source_rid"] = source_rid;
  j["source_revision_num"] = source_revision_num;
  j["is_direct"] = is_direct;
  return j;
}

Result<SynthesisDependency> SynthesisDependency::from_json(const nlohmann::json& v) {
  return dependency_from(v);
}
Result<SynthesisDependency> SynthesisDependency::from_json(const nlohmann::ordered_json& v) {
  return dependency_from(v);
}

nlohmann::ordered_json SynthesisAdmission::to_json() const {
  nlohmann::ordered_json j;
  j["axis"] = axis;
  j["granularity"] = granularity;
  j["logical_key"] = logical_key;
  j["evidence_version"] = evidence_version;
  auto deps = nlohmann::ordered_json::array();
  // The list order is kept, and admission_from reads it back in the same order.
  for (const auto& d : dependencies) deps.push_back(d.to_json());
  j["dependencies"] = std::move(deps);
  return j;
}

Result<SynthesisAdmission> SynthesisAdmission::from_json(const nlohmann::json& v) {
  return admission_from(v);
}
Result<SynthesisAdmission> SynthesisAdmission::from_json(const nlohmann::ordered_json& v) {
  return admission_from(v);
}

// Going through the strict parser also refuses repeated keys, which the overloads above cannot
// notice because a parsed object no longer shows them.
Result<SynthesisAdmission> SynthesisAdmission::from_json_text(std::string_view text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json j, parse_json_strict(text));
  return admission_from(j);
}

// On its own, nlohmann accepts a repeated key without complaint, so a callback watches the keys
// during the parse. {"a":1,"a":2} is refused with "duplicate field `a`", while {"a":{"a":1}}
// passes because the inner object has its own key set.
Result<nlohmann::json> parse_json_strict(std::string_view text) {
  // One key set per open object; the parser reports each key before its value.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto on_event = [&](int /*depth*/, nlohmann::json::parse_event_t event,
                      nlohmann::json& parsed) {
    using Ev = nlohmann::json::parse_event_t;
    if (event == Ev::object_start) {
      open_objects.emplace_back();
    } else if (event == Ev::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Ev::key && !duplicate && !open_objects.empty()) {
      // Only the first duplicate is remembered. Parsing still runs to the end, so a syntax error
      // further on is reported in place of the duplicate.
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) duplicate = std::move(key);
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  };
  try {
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), on_event);
    if (duplicate) return Error::serialization("duplicate field `" + *duplicate + "`");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(strip_exception_tag(e.what()));
  }
}

}  // namespace korvane
