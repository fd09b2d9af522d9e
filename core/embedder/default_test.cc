#include "embedder/default.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/digest.h"
#include "base/hex.h"
#include "embedder/static_model.h"
#include "embedder/tokenizer.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(__FILE__).parent_path().parent_path().parent_path() / "models";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test process writes the model into its own pid folder; remove it when
// the process ends, since the loaded model no longer needs the files.
class RemoveWrittenModel : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(bundled_model_folder(), ec);
  }
};
[[maybe_unused]] const auto* const kCleanup =
    ::testing::AddGlobalTestEnvironment(new RemoveWrittenModel);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-embedder-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double dot(const Vector& a, const Vector& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(BundledEmbedderTest, ConstantAnswers) {
  BundledEmbedder e;
  EXPECT_EQ(e.dim(), 64u);
  EXPECT_EQ(e.name(), "potion-base-2M");
  const std::string fp = e.fingerprint().value();
  EXPECT_TRUE(std::regex_match(fp, std::regex("blake3:[0-9a-f]{64}"))) << fp;
  EXPECT_EQ(BundledEmbedder().fingerprint(), fp);
}

// Recomputes the fingerprint from the model files in the source tree: this
// also proves the module carries exactly those bytes, in the fixed order.
TEST(BundledEmbedderTest, FingerprintCoversTheModelFilesInOrder) {
  Blake3Hasher h;
  h.update(std::string_view("korvanedb.embedder.v1"));
  h.update(std::string_view("potion-base-2M"));
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
    const std::string bytes = read_file(kModels / name);
    ASSERT_FALSE(bytes.empty()) << name;
    h.update_u64_le(bytes.size());
    h.update(std::string_view(bytes));
  }
  EXPECT_EQ(bundled_embedder_fingerprint(), "blake3:" + hex_lower(h.finalize()));
}

TEST(BundledEmbedderTest, VectorsAreUnitLengthDeterministicAndZeroForEmptyText) {
  BundledEmbedder e;
  for (const char* text : {"hello world", "Café au lait, s'il vous plaît!", "東京 tower", "[UNK]"}) {
    auto v = e.embed(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->size(), 64u);
    for (float x : *v) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NEAR(dot(*v, *v), 1.0, 1e-5) << text;
    EXPECT_EQ(BundledEmbedder().embed(text).value(), *v) << text;
  }
  // Whitespace and control characters alone give no tokens.
  for (const char* text : {"", "  \t\n"}) {
    EXPECT_EQ(e.embed(text).value(), Vector(64, 0.0f));
  }
}

TEST(BundledEmbedderTest, BatchEqualsSingleEmbedsInOrder) {
  BundledEmbedder e;
  std::vector<std::string> texts = {"first memory", "", "a third, longer text about cats"};
  auto batch = e.embed_batch(texts);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*batch)[i], e.embed(texts[i]).value());

  // Past one internal batch of 1,024 texts the order still holds.
  texts.clear();
  for (int i = 0; i < 1100; ++i) texts.push_back("note number " + std::to_string(i));
  batch = e.embed_batch(texts);
  ASSERT_EQ(batch->size(), texts.size());
  for (std::size_t i : {0u, 1023u, 1024u, 1099u}) {
    EXPECT_EQ((*batch)[i], e.embed(texts[i]).value()) << i;
  }
}

TEST(BundledEmbedderTest, TextBeyond512TokensEmbedsAsItsFirst512) {
  // Words that are single tokens, so word count equals token count.
  const char* words[] = {"river", "stone", "music", "garden", "yellow", "window", "coffee"};
  auto tok = WordPieceTokenizer::from_json(read_file(kModels / "tokenizer.json"));
  ASSERT_TRUE(tok.ok());
  std::string head;
  std::string full;
  for (int i = 0; i < 600; ++i) {
    std::string w = words[(i * 5 + i / 7) % 7];
    ASSERT_EQ(tok->encode(w).size(), 1u) << w;
    (i < 512 ? head : full) += w + " ";
  }
  full = head + full;
  BundledEmbedder e;
  EXPECT_EQ(e.embed(full).value(), e.embed(head).value());
  EXPECT_NE(e.embed(full).value(), e.embed(head.substr(0, head.size() - 8)).value());
}

TEST(BundledEmbedderTest, RelatedSentencesAreCloserThanUnrelatedOnes) {
  BundledEmbedder e;
  auto v = [&](const char* t) { return e.embed(t).value(); };
  const auto guitar = v("A man is playing a guitar.");
  const auto music = v("Someone is playing an instrument.");
  const auto stocks = v("The stock market fell sharply today.");
  const auto shares = v("Shares dropped steeply this afternoon.");
  EXPECT_GT(dot(guitar, music), dot(guitar, stocks));
  EXPECT_GT(dot(stocks, shares), dot(music, shares));
}

TEST(BundledModelWriteOutTest, WritesAllFilesAndTrustsOnlyRightSizedRegularFiles) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "a" / "b";
  ASSERT_FALSE(write_out_bundled_model(folder).has_value());
  for (std::string_view name : kBundledModelFileOrder) {
    EXPECT_EQ(read_file(folder / name), read_file(kModels / name)) << name;
  }
  EXPECT_TRUE(StaticModel::load(folder).ok());

  // Same size, other content: trusted unread. Wrong size: rewritten.
  std::string config = read_file(folder / "config.json");
  std::string tampered(config.size(), ' ');
  std::ofstream(folder / "config.json", std::ios::binary) << tampered;
  std::ofstream(folder / "modules.json", std::ios::binary) << "short";
  // Links at a final name and at this process's partial name are replaced,
  // never written through.
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep me";
  fs::remove(folder / "tokenizer.json");
  fs::create_symlink(victim, folder / "tokenizer.json");
  fs::remove(folder / "model.safetensors");
  fs::create_symlink(victim, folder / ("model.safetensors." + std::to_string(getpid()) + ".partial"));

  ASSERT_FALSE(write_out_bundled_model(folder).has_value());
  EXPECT_EQ(read_file(folder / "config.json"), tampered);
  EXPECT_EQ(read_file(folder / "modules.json"), read_file(kModels / "modules.json"));
  EXPECT_FALSE(fs::is_symlink(folder / "tokenizer.json"));
  EXPECT_EQ(read_file(folder / "tokenizer.json"), read_file(kModels / "tokenizer.json"));
  EXPECT_EQ(read_file(folder / "model.safetensors"), read_file(kModels / "model.safetensors"));
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST(BundledModelWriteOutTest, FolderThatCannotBeCreatedGivesCreateTempDirText) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  const fs::path folder = tmp.path() / "file" / "korvanedb";
  EXPECT_EQ(write_out_bundled_model(folder),
            "create temp dir " + folder.string() + ": Not a directory (os error 20)");
}

TEST(BundledModelWriteOutTest, FolderIsPerProcessUnderTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(bundled_model_folder(),
            fs::path("/some/where/korvanedb/potion-2M-" + std::to_string(getpid())));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(bundled_model_folder(),
            fs::path("/tmp/korvanedb/potion-2M-" + std::to_string(getpid())));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

// Runs in a fresh process (the model slot is process-wide): the built-in
// model loads from the module's own bytes, so an unusable TMPDIR does not
// matter, and a planted file in the old write-out folder changes nothing.
TEST(BundledEmbedderDeathTest, LoadsFromMemoryWithoutWritingFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  EXPECT_EXIT(
      {
        std::ofstream(tmp.path() / "file") << "x";
        ::setenv("TMPDIR", (tmp.path() / "file").c_str(), 1);
        BundledEmbedder e;
        auto first = e.embed("hello");
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        const fs::path planted = bundled_model_folder();
        fs::create_directories(planted);
        std::ofstream(planted / "config.json") << std::string(read_file(kModels / "config.json").size(), ' ');
        auto again = e.embed("hello");
        bool ok = first.ok() && again.ok() && *first == *again;
        std::error_code ec;
        ok = ok && !fs::exists(tmp.path() / "file" / "korvanedb", ec);
        // The child leaves by exit(), which runs no destructor: its folder
        // would stay behind after every run.
        fs::remove_all(tmp.path(), ec);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane
