/*
 * Converts bytes to Base64 text and back with one alphabet string and a reverse table built from
 * it at compile time. Encoding packs three bytes into a 24-bit number and reads four symbols off
 * it. Decoding checks the length, the fill and every symbol before it gathers any bits, so its
 * second loop can use table entries without testing them.
 */
#include "base/base64.h"

#include <array>

namespace korvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';
constexpr int kNotInAlphabet = -1;
constexpr std::size_t kGroup = 4;

// One entry per byte value, so any input byte cast to unsigned is a valid index. Bytes outside the
// alphabet, '=' among them, hold kNotInAlphabet.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = kNotInAlphabet;
  for (int i = 0; i < 64; ++i) r[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return r;
}
constexpr std::array<int, 256> kReverse = make_reverse();

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string at(std::string_view what, std::uint8_t symbol, std::size_t offset) {
  return std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * kGroup);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : kFill);
    out.push_back(kFill);
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, std::string* error) {
  if (text.size() % kGroup != 0) {
    fail(error, "Invalid input length.");
    return std::nullopt;
  }
  // Fill may only end the text: one or two '=' in the last group.
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == kFill) ++fill;
  const std::size_t symbols = text.size() - fill;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (kReverse[c] == kNotInAlphabet) {
      // An '=' found here was not stripped as fill: in "Z===" two are stripped and the third
      // stands at offset 1.
      fail(error, c == kFill ? "Invalid padding" : at("Invalid symbol", c, i));
      return std::nullopt;
    }
  }
  Bytes out;
  out.reserve(symbols * 3 / kGroup);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits are never masked off; they shift out at the top, and at most the low 12 matter. For
    // "Zg==" the values 25 and 32 give 1632, and 1632 >> 4 is 102, the byte 'f'.
    acc = (acc << 6) | static_cast<std::uint32_t>(kReverse[static_cast<std::uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Two or three symbols in the last group leave 4 or 2 unused bits, which
  // the canonical text keeps at zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = symbols - 1;
    fail(error, at("Invalid last symbol", static_cast<std::uint8_t>(text[last]), last));
    return std::nullopt;
  }
  return out;
}

}  // namespace korvane
