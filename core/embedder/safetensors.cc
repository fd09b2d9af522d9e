/*
 * Turns the bytes of a weight file into named, bounds-checked tensor views and widens their values
 * to 32-bit floats on request. Parsing reads the length prefix, splits the rest into JSON header
 * and data area, and passes the header's entries to a checker; the first error ends the parse.
 * Reading a tensor later checks only the name, because it relies on parsing having matched the
 * byte count to dtype and shape. Values are assembled byte by byte as little-endian, so neither
 * the alignment of the data nor the host's byte order matters.
 */
#include "embedder/safetensors.h"

#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace korvane {
namespace {

constexpr std::size_t kLengthPrefixBytes = 8;
// A header is a few hundred bytes in practice; anything this large is a
// corrupt length rather than a real header.
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;
constexpr std::string_view kMetadataKey = "__metadata__";

Error bad(std::string_view reason) {
  return Error::model_loading(std::string("safetensors: ") + std::string(reason));
}

// An unlisted dtype gives nullopt, which parse_tensor turns into a refusal. A new one also needs
// its width in dtype_size and a case in read_f32.
std::optional<TensorDtype> parse_dtype(const std::string& s) {
  if (s == "F32") return TensorDtype::kF32;
  if (s == "F16") return TensorDtype::kF16;
  if (s == "BF16") return TensorDtype::kBF16;
  return std::nullopt;
}

std::size_t dtype_size(TensorDtype d) { return d == TensorDtype::kF32 ? 4 : 2; }

// Accepts non-negative JSON integers only; -1, 2.0 and text give nullopt, which the caller reports
// as a malformed shape or offset.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

Result<TensorView> parse_tensor(const std::string& name, const nlohmann::json& t,
                                ByteView data_area) {
  if (!t.is_object()) return bad("tensor " + name + " is not an object");
  auto dt = t.find("dtype");
  auto sh = t.find("shape");
  auto off = t.find("data_offsets");
  if (dt == t.end() || sh == t.end() || off == t.end()) {
    return bad("tensor " + name + " lacks dtype, shape or data_offsets");
  }
  if (!dt->is_string()) return bad("tensor " + name + " has a non-text dtype");
  auto dtype = parse_dtype(dt->get<std::string>());
  if (!dtype) return bad("tensor " + name + " has unsupported dtype " + dt->dump());
  if (!sh->is_array()) return bad("tensor " + name + " has a malformed shape");
  TensorView view{*dtype, {}, {}};
  // Starting at one gives an empty shape, a scalar, one element.
  std::uint64_t count = 1;
  for (const auto& d : *sh) {
    auto n = as_u64(d);
    if (!n) return bad("tensor " + name + " has a malformed shape");
    // Dividing tests the product before it can wrap: with count and n both 2^32, max / n is 2^32 -
    // 1, less than count, so the shape is refused. The zero test guards the division; a zero
    // dimension makes the count zero.
    if (*n != 0 && count > std::numeric_limits<std::uint64_t>::max() / *n) {
      return bad("tensor " + name + " shape overflows");
    }
    count *= *n;
    view.shape.push_back(*n);
  }
  if (!off->is_array() || off->size() != 2) {
    return bad("tensor " + name + " has malformed data_offsets");
  }
  auto begin = as_u64((*off)[0]);
  auto end = as_u64((*off)[1]);
  // The order begin <= end <= size is what keeps the subtractions below from wrapping and the
  // subspan inside the data area.
  if (!begin || !end || *begin > *end || *end > data_area.size()) {
    return bad("tensor " + name + " data_offsets lie outside the data");
  }
  const std::uint64_t elem = dtype_size(*dtype);
  // The byte count must match exactly: shape [2,2] in F32 needs 4 * 4 = 16 bytes. read_f32 indexes
  // by this without further checks.
  if (count > std::numeric_limits<std::uint64_t>::max() / elem ||
      *end - *begin != count * elem) {
    return bad("tensor " + name + " byte length does not match its shape");
  }
  view.data = data_area.subspan(*begin, *end - *begin);
  return view;
}

// Moves the sign from bit 15 to bit 31, rebiases the exponent from 15 to 127 and shifts the ten
// mantissa bits up by 13. For 0x3C00 the exponent 15 becomes 127, which is 1.0.
float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the mantissa up until its leading bit is implicit.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      // Mantissa 1 takes ten shifts, leaving e at 9 and an exponent field of 103, which is 2^-24.
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity has a zero mantissa and stays infinity; a non-zero mantissa stays a NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

// Derived from the bytes, not the shape; the division is exact for a view that parse_tensor
// accepted.
std::uint64_t TensorView::element_count() const { return data.size() / dtype_size(dtype); }

Result<SafetensorsFile> SafetensorsFile::parse(ByteView file) {
  if (file.size() < kLengthPrefixBytes) return bad("file shorter than its header length");
  std::uint64_t header_len = 0;
  for (std::size_t i = 0; i < kLengthPrefixBytes; ++i) {
    header_len |= static_cast<std::uint64_t>(file[i]) << (8 * i);
  }
  // The size check above keeps this subtraction from wrapping.
  if (header_len > kMaxHeaderBytes || header_len > file.size() - kLengthPrefixBytes) {
    return bad("header length " + std::to_string(header_len) + " exceeds the file");
  }
  auto header_bytes = file.subspan(kLengthPrefixBytes, header_len);
  auto data_area = file.subspan(kLengthPrefixBytes + header_len);
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(header_bytes.begin(), header_bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return bad(std::string("malformed header: ") + e.what());
  }
  if (!header.is_object()) return bad("header is not a JSON object");
  SafetensorsFile out;
  for (const auto& [key, value] : header.items()) {
    // The metadata entry holds no tensor description and would be refused by parse_tensor.
    if (key == kMetadataKey) continue;
    KV_ASSIGN_OR_RETURN(TensorView view, parse_tensor(key, value, data_area));
    out.tensors_.emplace(key, std::move(view));
  }
  return out;
}

Result<std::vector<float>> SafetensorsFile::read_f32(std::string_view name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return bad("no tensor named " + std::string(name));
  const TensorView& t = it->second;
  const std::size_t n = t.element_count();
  std::vector<float> out(n);
  const std::uint8_t* p = t.data.data();
  switch (t.dtype) {
    case TensorDtype::kF32:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits = static_cast<std::uint32_t>(p[4 * i]) |
                             static_cast<std::uint32_t>(p[4 * i + 1]) << 8 |
                             static_cast<std::uint32_t>(p[4 * i + 2]) << 16 |
                             static_cast<std::uint32_t>(p[4 * i + 3]) << 24;
        out[i] = std::bit_cast<float>(bits);
      }
      break;
    case TensorDtype::kF16:
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = f16_to_f32(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
      }
      break;
    case TensorDtype::kBF16:
      for (std::size_t i = 0; i < n; ++i) {
        // BF16 is the upper half of a 32-bit float, so shifting by 16 and leaving the low bits
        // zero widens it exactly.
        std::uint32_t bits = (static_cast<std::uint32_t>(p[2 * i]) |
                              static_cast<std::uint32_t>(p[2 * i + 1]) << 8)
                             << 16;
        out[i] = std::bit_cast<float>(bits);
      }
      break;
  }
  return out;
}

}  // namespace korvane
