/*
 * Converts the provenance gate mode between its three forms: setting text, enum and stored byte.
 * Text that fits no mode is an error, while a byte that fits none reads as off.
 */
#include "engine/store/gate_mode.h"

#include <string>

namespace korvane {

namespace {

// Tests the ASCII blanks by hand, so the result does not depend on the C locale as std::isspace
// does.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<GateMode> parse_gate_mode(std::string_view text) {
  std::string lowered(trim(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "off") return GateMode::kOff;
  if (lowered == "warn") return GateMode::kWarn;
  if (lowered == "enforce") return GateMode::kEnforce;
  return Error::provenance_inconsistent(
      "provenance_gate_mode",
      "malformed gate mode '" + lowered +
          "' (expected off|warn|enforce); refusing to silently disable the provenance gate");
}

std::string_view gate_mode_name(GateMode mode) {
  switch (mode) {
    case GateMode::kWarn:
      return "warn";
    case GateMode::kEnforce:
      return "enforce";
    case GateMode::kOff:
      break;
  }
  // Reached for kOff and for a value cast from outside the enum, as in gate_mode_from_byte.
  return "off";
}

GateMode gate_mode_from_byte(std::uint8_t byte) {
  if (byte == static_cast<std::uint8_t>(GateMode::kWarn)) return GateMode::kWarn;
  if (byte == static_cast<std::uint8_t>(GateMode::kEnforce)) return GateMode::kEnforce;
  return GateMode::kOff;
}

}  // namespace korvane
