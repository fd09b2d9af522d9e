#include "base/sanitize.h"

#include <array>

#include "base/log.h"
#include "base/unicode_text.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

constexpr std::string_view kTextClose = "</text>";
// What must follow a text-block close (after white space) for it to count.
// "<parameter name=" and "<invoke name=" are covered by the shorter prefixes.
constexpr std::array<std::string_view, 5> kOpenersAfterClose = {
    "<parameter", "<invoke", "</invoke>", "</function_calls>", "<function_calls>"};
// Bare starts of a trailing markup block, considered in this order.
constexpr std::array<std::string_view, 3> kBareStarts = {"<parameter name=", "<invoke name=",
                                                         "<function_calls>"};
constexpr std::string_view kBlankLine = "\n\n";

std::string_view skip_leading_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const CodePoint c = decode_at(s, i);
    if (!is_unicode_whitespace(c.value)) break;
    i = c.end;
  }
  return s.substr(i);
}

// The first "</text>" that is followed, after white space, by an opener.
std::optional<std::size_t> text_close_candidate(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t pos = text.find(kTextClose, from);
    if (pos == std::string_view::npos) return std::nullopt;
    const std::string_view rest = skip_leading_whitespace(text.substr(pos + kTextClose.size()));
    for (std::string_view opener : kOpenersAfterClose) {
      if (rest.starts_with(opener)) return pos;
    }
    from = pos + kTextClose.size();
  }
}

// A bare block qualifies only as a short tail without a blank line in it.
bool is_short_tail(std::string_view text, std::size_t start) {
  const std::string_view tail = text.substr(start);
  return tail.size() <= kArtifactTailLimit && tail.find(kBlankLine) == std::string_view::npos;
}

}  // namespace

std::optional<std::size_t> artifact_cut_index(std::string_view text) {
  std::optional<std::size_t> best = text_close_candidate(text);
  // Only the first occurrence of each bare start is examined.
  for (std::string_view start : kBareStarts) {
    const std::size_t pos = text.find(start);
    if (pos == std::string_view::npos) continue;
    if (best && pos >= *best) continue;
    if (is_short_tail(text, pos)) best = pos;
  }
  return best;
}

std::string sanitize_tool_call_artifacts(std::string text) {
  const std::optional<std::size_t> cut = artifact_cut_index(text);
  if (!cut) return text;
  std::string cleaned(trim_end_unicode(std::string_view(text).substr(0, *cut)));
  const std::size_t original_len = text.size();
  KV_LOG(kWarn, kLogAuditIngest, "stripped leaked tool-call serialization artifact from write",
         {"original_len", original_len}, {"cleaned_len", cleaned.size()},
         {"stripped_bytes", original_len - cleaned.size()});
  return cleaned;
}

}  // namespace korvane
