// WordPiece tokenizer driven by a `tokenizer.json` description, the input
// stage of the static embedding models.
//
// Supported description: a "WordPiece" model (vocabulary, unknown token,
// continuing-subword prefix, longest word), a normaliser that is null,
// "BertNormalizer", "Lowercase", "StripAccents", "NFD", "NFC", "NFKD", "NFKC"
// or a "Sequence" of those, a pre-tokeniser that is null, "BertPreTokenizer",
// "WhitespaceSplit" or a "Sequence" of those, and the "added_tokens" list.
// Anything else is refused at load time rather than tokenised differently.
// Post-processing (the [CLS]/[SEP] template), padding and truncation in the
// file are ignored: static models pool the plain token sequence and the
// caller chooses its own cap.
//
// Pipeline for one text, matching the reference tokenizer library:
// 1. Added tokens whose "normalized" flag is false are matched on the raw
//    text (leftmost, longest) and emitted whole.
// 2. The rest is normalised: the BERT normaliser removes control characters
//    and maps whitespace to a space, puts spaces around CJK ideographs,
//    strips accents (NFD, then drops non-spacing marks) when asked or when
//    lower-casing with "strip_accents" null, and lower-cases character by
//    character (full mappings, no context).
// 3. Added tokens marked "normalized" are matched on the normalised text.
// 4. Pre-tokenising splits on whitespace (dropped) and isolates every
//    punctuation character.
// 5. WordPiece: greedy longest-prefix match against the vocabulary, later
//    pieces carrying the continuing-subword prefix; a word longer than the
//    longest-word limit, or one that cannot be covered, is the unknown token.
//
// Thread safety: immutable after loading; `encode` may run on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace korvane {

class WordPieceTokenizer {
 public:
  // Parses a tokenizer description. Errors are `Error::model_loading`.
  static Result<WordPieceTokenizer> from_json(std::string_view json_text);

  // Token ids of a UTF-8 text, stopping once `max_tokens` ids are produced
  // (the result is then exactly the first `max_tokens` ids of the full
  // tokenisation). Invalid UTF-8 bytes read as U+FFFD.
  std::vector<std::uint32_t> encode(
      std::string_view text,
      std::size_t max_tokens = std::numeric_limits<std::size_t>::max()) const;

  // One more than the largest id the tokenizer can produce.
  std::size_t id_bound() const { return id_bound_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

  enum class NormOp { kCleanText, kChineseChars, kStripMarks, kLowercase, kNfd, kNfc, kNfkd, kNfkc };
  enum class PreOp { kBert, kWhitespaceSplit };

  struct AddedToken {
    std::u32string content;
    std::uint32_t id;
    bool normalized;
    bool lstrip;
    bool rstrip;
    bool single_word;
  };

  // A run of text to tokenise, or an added token already matched.
  struct Segment {
    std::u32string text;
    std::int64_t token_id;  // -1 for text.
  };

  // Where a long text may be cut into stretches that tokenise exactly as the
  // whole text would, so that a capped encoding only normalises and splits
  // the stretches that can still contribute tokens.
  struct StretchCuts {
    bool whitespace = false;
    bool punctuation = false;
    bool blocked_punctuation[0x80] = {};  // in a normalised added token
    // Whether a stretch may end with `c` when `next` follows it.
    bool after(char32_t c, char32_t next) const;
  };

  friend class TokenizerLoader;

  std::vector<Segment> split_added(std::u32string text, bool normalized) const;
  std::u32string normalize(std::u32string_view text) const;
  std::vector<std::u32string> pre_tokenize(const std::u32string& text) const;
  void word_piece(const std::u32string& word, std::vector<std::uint32_t>& out) const;
  // Normalises, pre-tokenises and splits one stretch of raw text into `out`,
  // stopping at `max_tokens`.
  void encode_text(std::u32string_view raw, std::size_t max_tokens,
                   std::vector<std::uint32_t>& out) const;
  StretchCuts stretch_cuts() const;

  Vocab vocab_;
  std::uint32_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::vector<NormOp> norm_;
  std::vector<PreOp> pre_;
  std::vector<AddedToken> added_;
  std::size_t id_bound_ = 0;
};

}  // namespace korvane
