/*
 * Loads a static embedding model and turns texts into vectors by averaging the weight rows of
 * their tokens. Loading from a folder reads two JSON files, maps the weights and hands all three
 * to the in-memory loader, which does the validation for both routes. That loader checks that
 * every token id has a row, and encoding depends on this because it indexes the weights without a
 * bounds check.
 */
#include "embedder/static_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "embedder/safetensors.h"

namespace korvane {
namespace {

constexpr std::string_view kTensorName = "embeddings";

Error load_error(std::string_view reason) { return Error::model_loading(reason); }

// An empty file gives an empty string, not an error here; the JSON parsers then refuse it.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return load_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return load_error("cannot read " + path.string());
  return buf.str();
}

// A read-only mapping of a whole file, so that large weight files are not
// copied into memory twice while their tensor is converted.
class MappedFile {
 public:
  MappedFile() = default;
  // The destructor unmaps, so a copy would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) munmap(data_, size_);
  }

  // Call it once per object: a second call would overwrite the first mapping's address without
  // unmapping it.
  Status open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return load_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return load_error("cannot stat " + path.string() + ": " + std::strerror(err));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file leaves a null pointer and size 0. The
    // destructor skips it and the weight parser refuses the empty view.
    if (size_ > 0) {
      // A mapping stays valid after its descriptor is closed, so fd need not be kept.
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return load_error("cannot map " + path.string() + ": " + std::strerror(err));
      }
      data_ = p;
    }
    ::close(fd);
    return ok_status();
  }

  ByteView bytes() const { return ByteView(static_cast<const std::uint8_t*>(data_), size_); }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A missing or non-boolean "normalize", such as 1, counts as false; only broken JSON or a
// non-object is an error.
Result<bool> parse_normalize_flag(std::string_view text) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return load_error(std::string("malformed config.json: ") + e.what());
  }
  if (!config.is_object()) return load_error("config.json is not a JSON object");
  auto it = config.find("normalize");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<std::shared_ptr<const StaticModel>> StaticModel::load(const std::filesystem::path& folder) {
  KV_ASSIGN_OR_RETURN(std::string tok_text, read_text_file(folder / "tokenizer.json"));
  KV_ASSIGN_OR_RETURN(std::string config_text, read_text_file(folder / "config.json"));
  MappedFile file;
  KV_TRY(file.open(folder / "model.safetensors"));
  // The weights are copied into the model's own vector, so the mapping may end with this function.
  return load_from_memory(tok_text, config_text, file.bytes());
}

Result<std::shared_ptr<const StaticModel>> StaticModel::load_from_memory(
    std::string_view tokenizer_json, std::string_view config_json, ByteView safetensors) {
  KV_ASSIGN_OR_RETURN(WordPieceTokenizer tokenizer,
                      WordPieceTokenizer::from_json(tokenizer_json));
  KV_ASSIGN_OR_RETURN(bool normalize, parse_normalize_flag(config_json));
  KV_ASSIGN_OR_RETURN(SafetensorsFile st, SafetensorsFile::parse(safetensors));
  std::string name(kTensorName);
  // The fallback applies only when there is a single tensor, as with several the choice would be
  // ambiguous.
  if (st.tensors().count(name) == 0) {
    if (st.tensors().size() != 1) return load_error("model.safetensors has no tensor \"embeddings\"");
    name = st.tensors().begin()->first;
  }
  const TensorView& view = st.tensors().find(name)->second;
  if (view.shape.size() != 2 || view.shape[0] == 0 || view.shape[1] == 0) {
    return load_error("embedding tensor is not a non-empty matrix");
  }
  // The bound is one past the highest id: if that id is 99, at least 100 rows are needed. It is
  // never zero here, since the loader insists on an unknown token in the vocabulary.
  if (view.shape[0] < tokenizer.id_bound()) {
    return load_error("embedding matrix has " + std::to_string(view.shape[0]) +
                      " rows but the tokenizer produces ids up to " +
                      std::to_string(tokenizer.id_bound() - 1));
  }
  KV_ASSIGN_OR_RETURN(std::vector<float> weights, st.read_f32(name));
  const auto dim = static_cast<std::size_t>(view.shape[1]);
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<const StaticModel>(
      new StaticModel(std::move(tokenizer), std::move(weights), dim, normalize));
}

std::vector<float> StaticModel::encode(std::string_view text) const {
  const std::vector<std::uint32_t> ids = tokenizer_.encode(text, kMaxTokens);
  // Summing in double limits the rounding error over many rows.
  std::vector<double> sum(dim_, 0.0);
  for (std::uint32_t id : ids) {
    const float* row = weights_.data() + static_cast<std::size_t>(id) * dim_;
    for (std::size_t k = 0; k < dim_; ++k) sum[k] += row[k];
  }
  std::vector<float> out(dim_, 0.0f);
  // Returning here avoids dividing by zero tokens.
  if (ids.empty()) return out;
  for (std::size_t k = 0; k < dim_; ++k) out[k] = static_cast<float>(sum[k] / ids.size());
  if (normalize_) {
    double sq = 0.0;
    // A mean of (3, 4) has norm 5 and becomes (0.6, 0.8).
    for (float v : out) sq += static_cast<double>(v) * v;
    const double norm = std::max(std::sqrt(sq), static_cast<double>(kMinNorm));
    for (float& v : out) v = static_cast<float>(v / norm);
  }
  return out;
}

std::vector<std::vector<float>> StaticModel::encode_batch(
    const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // Texts are encoded one by one, so batch borders do not affect the vectors: 2500 texts run as
  // 0-1023, 1024-2047 and 2048-2499.
  for (std::size_t start = 0; start < texts.size(); start += kBatchSize) {
    const std::size_t end = std::min(texts.size(), start + kBatchSize);
    for (std::size_t i = start; i < end; ++i) out.push_back(encode(texts[i]));
  }
  return out;
}

}  // namespace korvane
