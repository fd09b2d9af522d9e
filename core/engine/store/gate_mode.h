// The provenance gate mode: how the write path treats a write whose declared
// provenance is inconsistent (let it pass, pass it and count it, or refuse it).
//
// The mode is a store setting (meta `provenance_gate_mode`) mirrored in the
// engine as one byte. Parsing never reads a malformed text as `kOff`: a typo
// in the stored setting must not silently switch the gate off.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace korvane {

// Values are the byte the engine keeps.
enum class GateMode : std::uint8_t {
  kOff = 0,
  kWarn = 1,
  kEnforce = 2,
};

// Trims white space and compares without regard to ASCII case with "off",
// "warn" and "enforce". Anything else is ProvenanceInconsistent at
// "provenance_gate_mode" quoting the trimmed, lower-cased text.
Result<GateMode> parse_gate_mode(std::string_view text);

// "off", "warn" or "enforce".
std::string_view gate_mode_name(GateMode mode);

// The mode of a stored byte: 1 and 2 are warn and enforce, anything else off.
GateMode gate_mode_from_byte(std::uint8_t byte);

}  // namespace korvane
