// Reader of the safetensors weight format used by the static embedding models.
//
// Layout: an 8-byte little-endian header length N, N bytes of a JSON object,
// then the data area. Each key of the object other than "__metadata__" names
// a tensor: {"dtype": "F32", "shape": [rows, cols], "data_offsets": [b, e]},
// the offsets relative to the data area. The reader trusts nothing: a header
// longer than the file, malformed JSON, unknown dtypes, shapes whose element
// count overflows, offsets outside the data area or a byte count that does
// not match the shape are all refused with a reason.
//
// A parsed `SafetensorsFile` holds views into the bytes it was given; the
// caller keeps those bytes alive. No thread-safety concerns: it is immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace korvane {

enum class TensorDtype { kF32, kF16, kBF16 };

struct TensorView {
  TensorDtype dtype;
  std::vector<std::uint64_t> shape;
  ByteView data;  // Exactly element_count * element size bytes.

  std::uint64_t element_count() const;
};

class SafetensorsFile {
 public:
  // Parses the header and checks every tensor's extent. Errors are
  // `Error::model_loading` with the reason.
  static Result<SafetensorsFile> parse(ByteView file);

  const std::map<std::string, TensorView, std::less<>>& tensors() const { return tensors_; }

  // The tensor's values as 32-bit floats (F16 and BF16 widened), laid out
  // row-major. Fails when the name is absent.
  Result<std::vector<float>> read_f32(std::string_view name) const;

 private:
  std::map<std::string, TensorView, std::less<>> tensors_;
};

}  // namespace korvane
