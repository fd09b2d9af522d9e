/*
 * Turns the provenance words of a write into typed values and refuses combinations that contradict
 * each other. provenance_violation takes the source and the metadata, parses what it finds there
 * and passes the results to check_provenance_consistency_opt, which holds the rules. The parsers
 * ignore case and surrounding whitespace but treat unknown words differently: a source or a
 * confidence basis gives an error, while a claim kind is kept as free text.
 */
#include "base/provenance.h"

#include "base/unicode_text.h"

namespace korvane {
namespace {

constexpr std::string_view kLearnedPrefix = "learned(";
constexpr std::size_t kLearnedMinLen = 10;  // "learned(" + 1 character + ")"
constexpr std::size_t kLearnedMaxLen = 73;  // "learned(" + 64 characters + ")"

// Spelled-out ASCII ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8
// character match none of them.
bool is_model_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// Only the prefix ignores case; the model name keeps its spelling. "Learned(My-Model.1)" has 19
// characters, less 8 for the prefix and 1 for the bracket, which leaves the 10 of "My-Model.1".
// The length check comes first, so the name is never empty.
std::optional<std::string> learned_model(std::string_view trimmed) {
  if (trimmed.size() < kLearnedMinLen || trimmed.size() > kLearnedMaxLen) return std::nullopt;
  if (ascii_lowercase(trimmed.substr(0, kLearnedPrefix.size())) != kLearnedPrefix) {
    return std::nullopt;
  }
  if (trimmed.back() != ')') return std::nullopt;
  const std::string_view model =
      trimmed.substr(kLearnedPrefix.size(), trimmed.size() - kLearnedPrefix.size() - 1);
  for (char c : model) {
    if (!is_model_name_char(c)) return std::nullopt;
  }
  return std::string(model);
}

// The result points into the metadata and is valid only while that object lives unchanged.
// Metadata that is not an object counts as having no keys.
const nlohmann::json* find_key(const nlohmann::json& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &*it;
}

}  // namespace

Result<Source> parse_source(std::string_view text) {
  const std::string word = ascii_lowercase(trim_unicode(text));
  if (word == "user") return Source::kUser;
  if (word == "inference") return Source::kInference;
  if (word == "document") return Source::kDocument;
  if (word == "system") return Source::kSystem;
  return Error::provenance_inconsistent(
      "source", "unknown source '" + word + "' (expected user|inference|document|system)");
}

// Never fails: missing and blank text both give a default ClaimKind.
ClaimKind parse_claim_kind(std::optional<std::string_view> text) {
  if (!text) return {};
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return {};
  const std::string word = ascii_lowercase(trimmed);
  if (word == "fact") return {ClaimKind::Value::kFact, {}};
  if (word == "observation") return {ClaimKind::Value::kObservation, {}};
  if (word == "inference") return {ClaimKind::Value::kInference, {}};
  // Stores the trimmed text rather than the lowercased word, so the caller's capitals survive.
  return {ClaimKind::Value::kOther, std::string(trimmed)};
}

Result<ConfidenceBasis> parse_confidence_basis(std::string_view text) {
  using V = ConfidenceBasis::Value;
  const std::string_view trimmed = trim_unicode(text);
  const std::string word = ascii_lowercase(trimmed);
  if (word == "observation") return ConfidenceBasis{V::kObservation, {}};
  if (word == "asserted") return ConfidenceBasis{V::kAsserted, {}};
  if (word == "confirmation") return ConfidenceBasis{V::kConfirmation, {}};
  if (word == "verification") return ConfidenceBasis{V::kVerification, {}};
  if (word == "inference") return ConfidenceBasis{V::kInference, {}};
  if (word == "assumption") return ConfidenceBasis{V::kAssumption, {}};
  // Gets the trimmed text, not the lowercased word, because the model name must keep its case.
  if (auto model = learned_model(trimmed)) return ConfidenceBasis{V::kLearned, std::move(*model)};
  return Error::provenance_inconsistent(
      "confidence_basis",
      "unknown confidence_basis '" + std::string(trimmed) +
          "' (expected "
          "observation|asserted|confirmation|verification|inference|assumption|learned(<model>))");
}

// Only an inferred source is restricted. With kind fact, a basis of asserted is refused, while
// verification or override_kind lets it pass; a basis of observation is refused even with the
// override.
Status check_provenance_consistency_opt(bool source_is_inference,
                                        const std::optional<ConfidenceBasis>& basis,
                                        const ClaimKind& kind, bool override_kind) {
  using B = ConfidenceBasis::Value;
  if (!source_is_inference) return ok_status();
  // Checked first: no override lifts it.
  if (basis && basis->value == B::kObservation) {
    return Error::provenance_inconsistent(
        "source/confidence_basis",
        "source=inference cannot have confidence_basis=observation (you did not observe an "
        "inference)");
  }
  if (override_kind) return ok_status();
  if (basis && (basis->value == B::kConfirmation || basis->value == B::kVerification)) {
    return ok_status();
  }
  const bool is_fact = kind.value == ClaimKind::Value::kFact;
  if (is_fact || kind.value == ClaimKind::Value::kObservation) {
    return Error::provenance_inconsistent(
        "source/kind", std::string("source=inference cannot claim kind=") +
                           (is_fact ? "fact" : "observation") +
                           " without confidence_basis in {confirmation, verification} or an "
                           "explicit override_kind");
  }
  return ok_status();
}

Status provenance_violation(std::string_view source, const nlohmann::json& metadata) {
  auto parsed = parse_source(source);
  if (!parsed.ok()) return ok_status();  // only writes of a known source are judged

  std::optional<ConfidenceBasis> basis;
  // A value that is not a string is treated as absent. An unknown word is an error for each
  // recognised source, even user, because it is parsed before the source is compared with
  // inference.
  if (const nlohmann::json* v = find_key(metadata, "confidence_basis"); v && v->is_string()) {
    KV_ASSIGN_OR_RETURN(basis, parse_confidence_basis(v->get_ref<const std::string&>()));
  }
  ClaimKind kind;
  if (const nlohmann::json* v = find_key(metadata, "kind"); v && v->is_string()) {
    kind = parse_claim_kind(v->get_ref<const std::string&>());
  }
  const nlohmann::json* over = find_key(metadata, "override_kind");
  // Only the JSON value true sets the override; the string "true" or the number 1 does not.
  const bool override_kind = over && over->is_boolean() && over->get<bool>();
  return check_provenance_consistency_opt(*parsed == Source::kInference, basis, kind,
                                          override_kind);
}

}  // namespace korvane
