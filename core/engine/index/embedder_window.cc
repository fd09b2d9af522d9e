// The engine side of the embedder window: probing through the engine's own
// `embed`, keeping the measured window in the engine and in meta, and the
// truncation count. The probe texts, the bisection and the warning text are
// in embedder/window.h.
//
// The stored window (meta `embedder_window_chars`, "none" for no window) is
// valid only for the fingerprint it was measured with (meta
// `embedder_window_digest`), so an attach re-adopts it only for that
// embedder.

#include <optional>
#include <string>

#include "embedder/window.h"
#include "engine/engine.h"
#include "engine/store/meta.h"
#include "engine/index/search_state.h"

namespace korvane {

namespace {

constexpr std::string_view kNoWindowText = "none";

}  // namespace

Result<bool> KorvaneDB::suffix_is_seen(std::size_t n) {
  return embedder_window::suffix_is_seen([this](std::string_view text) { return embed(text); },
                                         n);
}

Result<std::optional<std::uint64_t>> KorvaneDB::detect_embedder_window() {
  // An error of any probe leaves the engine's window as it was.
  KV_ASSIGN_OR_RETURN(std::uint64_t window,
                      embedder_window::detect_window(
                          [this](std::uint64_t n) { return suffix_is_seen(n); }));
  counters_.embedder_window_chars.store(window);
  persist_embedder_window(window);
  if (window == embedder_window::kUnbounded) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(window);
}

void KorvaneDB::note_possible_truncation(std::size_t text_bytes) {
  (void)embedder_window::note_possible_truncation(counters_.embedder_window_chars.load(),
                                                  counters_.embedder_truncated_writes, text_bytes);
}

void KorvaneDB::adopt_persisted_window() {
  counters_.embedder_window_chars.store(embedder_window::kUnknown);
  std::shared_ptr<const SearchState> state = search_state_.load();
  if (!state || !state->embedder_digest) return;
  std::optional<std::string> digest;
  std::optional<std::string> value;
  {
    ConnGuard guard = conn();
    auto read_digest = get_meta(*guard, "embedder_window_digest");
    if (!read_digest.ok()) return;
    digest = std::move(*read_digest);
    auto read_value = get_meta(*guard, "embedder_window_chars");
    if (!read_value.ok()) return;
    value = std::move(*read_value);
  }
  // A window measured for another model says nothing about this one.
  if (!digest || *digest != *state->embedder_digest || !value) return;
  if (*value == kNoWindowText) {
    counters_.embedder_window_chars.store(embedder_window::kUnbounded);
    return;
  }
  std::optional<std::uint64_t> window = parse_unsigned_decimal(*value);
  if (window && *window != embedder_window::kUnknown) {
    counters_.embedder_window_chars.store(*window);
  }
}

void KorvaneDB::persist_embedder_window(std::uint64_t window) {
  std::shared_ptr<const SearchState> state = search_state_.load();
  if (!state || !state->embedder_digest) return;
  const std::string text = window == embedder_window::kUnbounded ? std::string(kNoWindowText)
                                                                 : std::to_string(window);
  ConnGuard guard = conn();
  // Each write stands alone; a failure of one does not stop the other.
  (void)put_meta(*guard, "embedder_window_chars", text);
  (void)put_meta(*guard, "embedder_window_digest", *state->embedder_digest);
}

}  // namespace korvane
