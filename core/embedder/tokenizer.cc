/*
 * Builds a WordPiece tokenizer from its JSON description and turns UTF-8 text into token ids.
 * Loading fills the vocabulary, the added tokens and two ordered lists of operations, and refuses
 * model, normaliser and pre-tokeniser types it does not implement; encoding only reads these.
 * Encoding decodes the text, splits out the added tokens matched on raw text, and sends the rest
 * in stretches through normalisation, a second split for added tokens matched on normalised text,
 * pre-tokenisation and longest-match lookup. The cap on ids is tested between these steps, so a
 * long text is abandoned soon after enough ids exist.
 */
#include "embedder/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace korvane {
namespace {

using json = nlohmann::json;

// Stands in for undecodable bytes. The clean-text step drops it, even where the input really
// contained this character.
constexpr char32_t kReplacement = 0xFFFD;
// Long texts are processed in stretches of about this many characters, cut
// just after whitespace or punctuation, so that a capped encoding of a huge
// text only normalises and splits the part that can still contribute tokens.
constexpr std::size_t kStretchChars = 2048;
// Real descriptions nest about five levels; a normaliser `Sequence` adds two
// per level, so this leaves room for far more than any tokenizer uses.
constexpr int kMaxDescriptionDepth = 64;

Error bad(std::string_view reason) {
  return Error::model_loading(std::string("tokenizer: ") + std::string(reason));
}

// Never fails: a bad sequence yields one replacement character and advances by one byte, so its
// other bytes are tried again as starts. A text ending in E2 82 therefore gives two replacements.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A stray continuation byte or a lead byte of F8 and above leaves len at 0. The length test
    // must come before the loop, which reads the following bytes.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80, for instance, decodes
    // to 0, below the two-byte minimum of 0x80.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kReplacement);
      ++i;
    }
  }
  return out;
}

// The reverse of decode_utf8 for one character, needed because the vocabulary is keyed by UTF-8
// bytes: U+20AC becomes E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Follows the Unicode White_Space property, so the no-break space U+00A0 and the ideographic space
// U+3000 also separate words.
bool is_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Control, format, surrogate, private-use and unassigned characters; tab and
// line breaks count as whitespace instead.
bool is_control(char32_t c) {
  // Unicode classes these three as control characters; without this line the clean-text step would
  // delete them and join the words on either side.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Covers ideographs only. Kana and Hangul lie outside these ranges and stay joined to their
// neighbours.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// In ASCII every printable character that is neither a letter, a digit nor a space counts,
// including $, + and <, which Unicode classes as symbols and u_ispunct would reject.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  }
  return u_ispunct(static_cast<UChar32>(c));
}

// Decides the borders of single-word added tokens in split_added.
bool is_word_char(char32_t c) {
  return c == '_' || u_isalnum(static_cast<UChar32>(c));
}

bool all_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

std::u32string lowercase(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    // Full lower-case mapping of the character on its own (so İ becomes
    // "i̇" and a lone Σ becomes σ), as the reference tokenizer does.
    UChar src[2];
    // ICU works in UTF-16, so a character above U+FFFF takes both units of src. One character may
    // also map to several, which is why the result is read back in a loop.
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    // A character whose mapping fails is kept as it is.
    if (U_FAILURE(status)) {
      out.push_back(c);
      continue;
    }
    for (int32_t i = 0; i < n;) {
      UChar32 cp;
      U16_NEXT(dst, i, n, cp);
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

// Converts to UTF-16 for ICU and back. ASCII text is the same in all four normal forms and skips
// the work; on an ICU failure the text is returned unchanged.
std::u32string normalize_form(std::u32string_view s, const UNormalizer2* form) {
  if (all_ascii(s)) return std::u32string(s);
  std::u16string src;
  src.reserve(s.size() + 8);
  for (char32_t c : s) {
    if (c < 0x10000) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      // 0xD7C0 is 0xD800 less 0x40, which folds in the usual subtraction of 0x10000. U+1F600 gives
      // 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
      src.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const auto* in = reinterpret_cast<const UChar*>(src.data());
  // The first call has no buffer and only measures, so an overflow status is the expected outcome
  // and not a failure.
  int32_t need = unorm2_normalize(form, in, static_cast<int32_t>(src.size()), nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::u32string(s);
  // The extra unit leaves room for a terminator and keeps the buffer non-empty when need is 0.
  std::vector<UChar> dst(static_cast<std::size_t>(need) + 1);
  status = U_ZERO_ERROR;
  need = unorm2_normalize(form, in, static_cast<int32_t>(src.size()), dst.data(),
                          static_cast<int32_t>(dst.size()), &status);
  if (U_FAILURE(status)) return std::u32string(s);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(need));
  for (int32_t i = 0; i < need;) {
    UChar32 cp;
    U16_NEXT(dst.data(), i, need, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

// The numbers must agree with the calls in normalize. ICU owns the returned instances, so they are
// never freed here.
const UNormalizer2* normalizer_instance(int which) {
  UErrorCode status = U_ZERO_ERROR;
  switch (which) {
    case 0:
      return unorm2_getNFDInstance(&status);
    case 1:
      return unorm2_getNFCInstance(&status);
    case 2:
      return unorm2_getNFKDInstance(&status);
    default:
      return unorm2_getNFKCInstance(&status);
  }
}

}  // namespace

// Reads the JSON description into a tokenizer; kept apart from the encoding
// code so that every refusal of an unsupported description lives in one place.
class TokenizerLoader {
 public:
  // Appends operations to norm_ in the order in which they will run. A null description adds none
  // and leaves the text as it is.
  static Status load_normalizer(const json& n, WordPieceTokenizer& t) {
    if (n.is_null()) return ok_status();
    if (!n.is_object() || !n.contains("type") || !n["type"].is_string()) {
      return bad("malformed normalizer");
    }
    const std::string type = n["type"].get<std::string>();
    using Op = WordPieceTokenizer::NormOp;
    if (type == "Sequence") {
      if (!n.contains("normalizers") || !n["normalizers"].is_array()) {
        return bad("malformed normalizer sequence");
      }
      // Children append to the same list, so nesting disappears: NFD followed by an inner sequence
      // of StripAccents and Lowercase becomes three operations in that order. The depth cap in
      // from_json bounds this recursion.
      for (const auto& child : n["normalizers"]) KV_TRY(load_normalizer(child, t));
      return ok_status();
    }
    if (type == "BertNormalizer") {
      auto flag = [&](const char* key, bool dflt) {
        return n.contains(key) && n[key].is_boolean() ? n[key].get<bool>() : dflt;
      };
      const bool lower = flag("lowercase", true);
      // When strip_accents is absent or null it follows lowercase, so a lowercasing model also
      // drops accents unless told otherwise.
      const bool strip = n.contains("strip_accents") && n["strip_accents"].is_boolean()
                             ? n["strip_accents"].get<bool>()
                             : lower;
      if (flag("clean_text", true)) t.norm_.push_back(Op::kCleanText);
      if (flag("handle_chinese_chars", true)) t.norm_.push_back(Op::kChineseChars);
      // Decomposition has to come first: a precomposed é is no mark itself, but as e plus U+0301
      // it loses the mark and leaves e.
      if (strip) {
        t.norm_.push_back(Op::kNfd);
        t.norm_.push_back(Op::kStripMarks);
      }
      if (lower) t.norm_.push_back(Op::kLowercase);
      return ok_status();
    }
    static const std::pair<const char*, Op> kSimple[] = {
        {"Lowercase", Op::kLowercase}, {"StripAccents", Op::kStripMarks}, {"NFD", Op::kNfd},
        {"NFC", Op::kNfc},             {"NFKD", Op::kNfkd},               {"NFKC", Op::kNfkc}};
    for (const auto& [name, op] : kSimple) {
      if (type == name) {
        t.norm_.push_back(op);
        return ok_status();
      }
    }
    return bad("unsupported normalizer " + type);
  }

  // Works like load_normalizer, filling pre_. With a null description no splitting takes place,
  // and text between added tokens is looked up as a single word.
  static Status load_pre_tokenizer(const json& p, WordPieceTokenizer& t) {
    if (p.is_null()) return ok_status();
    if (!p.is_object() || !p.contains("type") || !p["type"].is_string()) {
      return bad("malformed pre_tokenizer");
    }
    const std::string type = p["type"].get<std::string>();
    if (type == "Sequence") {
      if (!p.contains("pretokenizers") || !p["pretokenizers"].is_array()) {
        return bad("malformed pre_tokenizer sequence");
      }
      for (const auto& child : p["pretokenizers"]) KV_TRY(load_pre_tokenizer(child, t));
      return ok_status();
    }
    if (type == "BertPreTokenizer") {
      t.pre_.push_back(WordPieceTokenizer::PreOp::kBert);
      return ok_status();
    }
    if (type == "WhitespaceSplit") {
      t.pre_.push_back(WordPieceTokenizer::PreOp::kWhitespaceSplit);
      return ok_status();
    }
    return bad("unsupported pre_tokenizer " + type);
  }

  // Fills the vocabulary before it resolves the unknown token, whose id is found by lookup.
  static Status load_model(const json& m, WordPieceTokenizer& t) {
    if (!m.is_object()) return bad("missing model");
    if (!m.contains("type") || m["type"] != "WordPiece") {
      return bad("unsupported model type " + (m.contains("type") ? m["type"].dump() : "(none)"));
    }
    if (!m.contains("vocab") || !m["vocab"].is_object()) return bad("missing vocab");
    for (const auto& [token, id] : m["vocab"].items()) {
      if (!id.is_number_unsigned()) return bad("vocab id of " + token + " is not an unsigned integer");
      const auto v = id.get<std::uint64_t>();
      if (v > UINT32_MAX) return bad("vocab id of " + token + " is out of range");
      t.vocab_.emplace(token, static_cast<std::uint32_t>(v));
      // Keeps the bound one past the highest id, not the number of entries, so gaps in the
      // numbering are allowed.
      t.id_bound_ = std::max<std::size_t>(t.id_bound_, v + 1);
    }
    if (!m.contains("unk_token") || !m["unk_token"].is_string()) return bad("missing unk_token");
    auto unk = t.vocab_.find(m["unk_token"].get<std::string>());
    // word_piece falls back on this id whenever a word cannot be built from the vocabulary, so a
    // tokenizer without it is refused.
    if (unk == t.vocab_.end()) return bad("unk_token is not in the vocab");
    t.unk_id_ = unk->second;
    // A missing or wrongly typed value here or below is not an error; the member keeps its initial
    // value.
    if (m.contains("continuing_subword_prefix") && m["continuing_subword_prefix"].is_string()) {
      t.prefix_ = m["continuing_subword_prefix"].get<std::string>();
    }
    if (m.contains("max_input_chars_per_word") && m["max_input_chars_per_word"].is_number_unsigned()) {
      t.max_word_chars_ = m["max_input_chars_per_word"].get<std::size_t>();
    }
    return ok_status();
  }

  static Status load_added(const json& a, WordPieceTokenizer& t) {
    if (a.is_null()) return ok_status();
    if (!a.is_array()) return bad("malformed added_tokens");
    for (const auto& e : a) {
      if (!e.is_object() || !e.contains("content") || !e["content"].is_string() ||
          !e.contains("id") || !e["id"].is_number_unsigned()) {
        return bad("malformed added token");
      }
      auto flag = [&](const char* key, bool dflt) {
        return e.contains(key) && e[key].is_boolean() ? e[key].get<bool>() : dflt;
      };
      const auto id = e["id"].get<std::uint64_t>();
      std::u32string content = decode_utf8(e["content"].get<std::string>());
      // Empty content would break split_added, which takes the first character of each token and
      // moves on by the token's length.
      if (content.empty() || id > UINT32_MAX) return bad("malformed added token");
      // Without an explicit "normalized", special tokens are matched on the raw text and the
      // others on the normalised text.
      t.added_.push_back({std::move(content), static_cast<std::uint32_t>(id),
                          flag("normalized", !flag("special", false)), flag("lstrip", false),
                          flag("rstrip", false), flag("single_word", false)});
      // Added tokens may have ids above the vocabulary's, and the weight matrix needs rows for
      // them too.
      t.id_bound_ = std::max<std::size_t>(t.id_bound_, id + 1);
    }
    return ok_status();
  }
};

Result<WordPieceTokenizer> WordPieceTokenizer::from_json(std::string_view json_text) {
  // Containers deeper than this are left out of the parsed document and the
  // description refused: copying, printing or walking a `Sequence` of a
  // deeper one recurses once per level and would overflow the stack.
  bool too_deep = false;
  auto cap_depth = [&](int depth, json::parse_event_t event, json&) {
    // The outermost container has depth 0, so 64 nested containers pass and the next one sets the
    // flag. From then on every value is rejected.
    const bool opens = event == json::parse_event_t::object_start ||
                       event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxDescriptionDepth) too_deep = true;
    return !too_deep;
  };
  json doc;
  try {
    doc = json::parse(json_text, cap_depth);
  } catch (const json::exception& e) {
    return bad(std::string("malformed JSON: ") + e.what());
  }
  // Tested before the shape of doc, which rejected values have left incomplete; otherwise the
  // error would name the wrong cause.
  if (too_deep) {
    return bad("description nested deeper than " + std::to_string(kMaxDescriptionDepth) +
               " levels");
  }
  if (!doc.is_object()) return bad("description is not a JSON object");
  // A lasting null that part can return by reference for an absent key. The optional sections
  // accept null as "nothing to do", while load_model refuses it.
  static const json kAbsent;
  auto part = [&](const char* key) -> const json& {
    auto it = doc.find(key);
    return it == doc.end() ? kAbsent : *it;
  };
  WordPieceTokenizer t;
  // Reading a value as the wrong type throws in nlohmann; catching it here keeps every failure in
  // the returned Result.
  try {
    KV_TRY(TokenizerLoader::load_model(part("model"), t));
    KV_TRY(TokenizerLoader::load_normalizer(part("normalizer"), t));
    KV_TRY(TokenizerLoader::load_pre_tokenizer(part("pre_tokenizer"), t));
    KV_TRY(TokenizerLoader::load_added(part("added_tokens"), t));
  } catch (const json::exception& e) {
    return bad(std::string("malformed description: ") + e.what());
  }
  return t;
}

// Cuts the text, left to right, into plain segments with id -1 and token segments with empty text.
// Only tokens whose normalized flag equals the argument take part, so encode and encode_text each
// handle their own group.
std::vector<WordPieceTokenizer::Segment> WordPieceTokenizer::split_added(std::u32string text,
                                                                         bool normalized) const {
  std::vector<Segment> out;
  bool any = std::any_of(added_.begin(), added_.end(),
                         [&](const AddedToken& a) { return a.normalized == normalized; });
  if (!any) {
    out.push_back({std::move(text), -1});
    return out;
  }
  std::size_t emitted = 0;  // Text before this index is already in `out`.
  std::size_t i = 0;
  // A cheap filter: positions whose character starts no token are passed over without comparing
  // any token.
  std::u32string first_chars;
  for (const AddedToken& a : added_) {
    if (a.normalized == normalized) first_chars.push_back(a.content.front());
  }
  while (i < text.size()) {
    if (first_chars.find(text[i]) == std::u32string::npos) {
      ++i;
      continue;
    }
    const AddedToken* best = nullptr;
    for (const AddedToken& a : added_) {
      if (a.normalized != normalized || a.content.size() > text.size() - i) continue;
      if (text.compare(i, a.content.size(), a.content) != 0) continue;
      if (a.single_word) {
        const std::size_t end = i + a.content.size();
        // Rejects a match that touches a word character on either side: a single-word token "ab"
        // is skipped in "cab" and "ab_" but found in "(ab)".
        if ((i > 0 && is_word_char(text[i - 1])) || (end < text.size() && is_word_char(text[end]))) {
          continue;
        }
      }
      // The longest match wins, and on equal length the token listed first stays.
      if (!best || a.content.size() > best->content.size()) best = &a;
    }
    if (!best) {
      ++i;
      continue;
    }
    std::size_t start = i;
    std::size_t end = i + best->content.size();
    // Whitespace taken in by either strip is dropped, not emitted: "a  <m> b" with both flags on
    // <m> gives "a", the token and "b". Going left stops at emitted, so text already handed out is
    // not touched again.
    if (best->lstrip) {
      while (start > emitted && is_whitespace(text[start - 1])) --start;
    }
    if (best->rstrip) {
      while (end < text.size() && is_whitespace(text[end])) ++end;
    }
    if (start > emitted) out.push_back({text.substr(emitted, start - emitted), -1});
    out.push_back({std::u32string(), static_cast<std::int64_t>(best->id)});
    emitted = end;
    i = end;
  }
  if (emitted < text.size()) out.push_back({text.substr(emitted), -1});
  return out;
}

// Runs the operations in their loaded order, each on the whole output of the one before.
std::u32string WordPieceTokenizer::normalize(std::u32string_view text) const {
  std::u32string s(text);
  for (NormOp op : norm_) {
    std::u32string next;
    next.reserve(s.size());
    switch (op) {
      case NormOp::kCleanText:
        for (char32_t c : s) {
          // The control test comes first, so U+0085, which is both a control character and
          // whitespace, is dropped and not turned into a space.
          if (c == 0 || c == kReplacement || is_control(c)) continue;
          next.push_back(is_whitespace(c) ? U' ' : c);
        }
        break;
      case NormOp::kChineseChars:
        for (char32_t c : s) {
          if (is_cjk(c)) {
            // The added spaces make each ideograph a word of its own once the pre-tokeniser splits
            // at whitespace.
            next.push_back(U' ');
            next.push_back(c);
            next.push_back(U' ');
          } else {
            next.push_back(c);
          }
        }
        break;
      case NormOp::kStripMarks:
        for (char32_t c : s) {
          // Removes only marks that stand as separate characters, so a decomposing step must have
          // run earlier for precomposed letters to lose theirs.
          if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
          next.push_back(c);
        }
        break;
      case NormOp::kLowercase:
        next = lowercase(s);
        break;
      case NormOp::kNfd:
        next = normalize_form(s, normalizer_instance(0));
        break;
      case NormOp::kNfc:
        next = normalize_form(s, normalizer_instance(1));
        break;
      case NormOp::kNfkd:
        next = normalize_form(s, normalizer_instance(2));
        break;
      case NormOp::kNfkc:
        next = normalize_form(s, normalizer_instance(3));
        break;
    }
    s = std::move(next);
  }
  return s;
}

// Each operation splits the pieces left by the previous one. Whitespace is discarded, while under
// kBert a punctuation character becomes its own piece: "don't stop" gives "don", "'", "t" and
// "stop".
std::vector<std::u32string> WordPieceTokenizer::pre_tokenize(const std::u32string& text) const {
  std::vector<std::u32string> pieces{text};
  for (PreOp op : pre_) {
    std::vector<std::u32string> next;
    for (const std::u32string& piece : pieces) {
      std::u32string cur;
      for (char32_t c : piece) {
        if (is_whitespace(c)) {
          // A moved-from string has unspecified content, hence the explicit clear that follows.
          if (!cur.empty()) next.push_back(std::move(cur));
          cur.clear();
        } else if (op == PreOp::kBert && is_punctuation(c)) {
          if (!cur.empty()) next.push_back(std::move(cur));
          cur.clear();
          next.push_back(std::u32string(1, c));
        } else {
          cur.push_back(c);
        }
      }
      if (!cur.empty()) next.push_back(std::move(cur));
    }
    pieces = std::move(next);
  }
  // Matters when pre_ is empty, as the untouched input may then be an empty piece.
  pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                              [](const std::u32string& p) { return p.empty(); }),
               pieces.end());
  return pieces;
}

// Takes the longest vocabulary entry at each position. With prefix "##" and the entries "play" and
// "##ing", "playing" tries ever shorter starts until "play" matches, then looks up "##ing" and
// finds it.
void WordPieceTokenizer::word_piece(const std::u32string& word,
                                    std::vector<std::uint32_t>& out) const {
  // Counts characters, not bytes. The limit also bounds the lookup, whose cost grows with the
  // square of the word's length.
  if (word.size() > max_word_chars_) {
    out.push_back(unk_id_);
    return;
  }
  std::string utf8;
  std::vector<std::size_t> offsets;  // Byte offset of each character, plus the end.
  offsets.reserve(word.size() + 1);
  for (char32_t c : word) {
    offsets.push_back(utf8.size());
    append_utf8(c, utf8);
  }
  offsets.push_back(utf8.size());
  const std::size_t first_out = out.size();
  std::string key;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (start < end) {
      // The offsets keep each candidate on character borders, so a multi-byte character is never
      // cut in half.
      std::string_view piece(utf8.data() + offsets[start], offsets[end] - offsets[start]);
      auto it = vocab_.end();
      if (start > 0) {
        // Pieces after the first are stored with the prefix, so "ing" inside a word does not match
        // a plain "ing" entry.
        key.assign(prefix_);
        key.append(piece);
        it = vocab_.find(std::string_view(key));
      } else {
        it = vocab_.find(piece);
      }
      if (it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      // One unmatched position makes the whole word unknown. Only the ids this word added are
      // withdrawn; those of earlier words stay.
      out.resize(first_out);
      out.push_back(unk_id_);
      return;
    }
    // A match is at least one character long, so the loop always advances.
    start = end;
  }
}

// Appends to ids from earlier segments, so max_tokens limits the whole text and not this part
// alone.
void WordPieceTokenizer::encode_text(std::u32string_view raw, std::size_t max_tokens,
                                     std::vector<std::uint32_t>& out) const {
  const StretchCuts cuts = stretch_cuts();
  std::size_t pos = 0;
  while (pos < raw.size() && out.size() < max_tokens) {
    std::size_t end = raw.size();
    if (raw.size() - pos > kStretchChars) {
      // Searches forward from the target length, so a cut stretch has at least 2049 characters.
      // The last character is left out because the test needs a successor; if no cut is allowed,
      // all the remaining text forms one stretch.
      for (std::size_t i = pos + kStretchChars; i + 1 < raw.size(); ++i) {
        if (cuts.after(raw[i], raw[i + 1])) {
          end = i + 1;
          break;
        }
      }
    }
    for (Segment& seg : split_added(normalize(raw.substr(pos, end - pos)), true)) {
      if (out.size() >= max_tokens) break;
      if (seg.token_id >= 0) {
        out.push_back(static_cast<std::uint32_t>(seg.token_id));
        continue;
      }
      for (const std::u32string& word : pre_tokenize(seg.text)) {
        // The cap is tested between words, so one word may overshoot it: with a cap of 512 and 510
        // ids present, a word of five pieces reaches 515, and the resize at the end restores 512.
        if (out.size() >= max_tokens) break;
        word_piece(word, out);
      }
    }
    pos = end;
  }
  if (out.size() > max_tokens) out.resize(max_tokens);
}

WordPieceTokenizer::StretchCuts WordPieceTokenizer::stretch_cuts() const {
  StretchCuts cuts;
  // Without a pre-tokeniser the text is looked up as one word, and cutting it would change the
  // ids.
  if (pre_.empty()) return cuts;
  cuts.whitespace = true;
  // Only kBert splits at punctuation; under whitespace splitting alone, a cut after a comma could
  // divide a word.
  cuts.punctuation = std::find(pre_.begin(), pre_.end(), PreOp::kBert) != pre_.end();
  // A normalised added token is matched on the normalised stretch, so no cut
  // may fall inside one: a cut after a character it contains is given up.
  for (const AddedToken& a : added_) {
    // Tokens matched on raw text were already taken out by encode and cannot be cut here.
    if (!a.normalized) continue;
    for (char32_t c : a.content) {
      // One whitespace character in any such token gives up all whitespace cuts, whereas
      // punctuation is blocked character by character.
      if (is_whitespace(c)) cuts.whitespace = false;
      if (c < 0x80) cuts.blocked_punctuation[c] = true;
    }
  }
  return cuts;
}

// Tells whether a stretch may end with c when next would open the following one. With punctuation
// cuts on and the comma unblocked, a comma before "a" qualifies, but a comma before é does not.
bool WordPieceTokenizer::StretchCuts::after(char32_t c, char32_t next) const {
  // Every normaliser turns these into a space or keeps them, and nothing
  // composes with a space or a line break, so the stretches normalise as the
  // whole would; the pre-tokeniser then splits there anyway.
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return whitespace;
  // ASCII punctuation survives every normaliser and is a word of its own for
  // the BERT pre-tokeniser; the next character must be printable ASCII too,
  // since '<', '=' and '>' compose with a following U+0338 and a control
  // character between them is removed before composing. '_' is left out: it
  // is a word character to a single-word added token.
  return punctuation && c < 0x80 && c != U'_' && is_punctuation(c) && !blocked_punctuation[c] &&
         next >= 0x20 && next < 0x7F;
}

// Added tokens matched on raw text are split out first, so normalisation cannot alter them. The
// result never exceeds max_tokens: the cap is tested before each segment, and encode_text trims
// its own overshoot.
std::vector<std::uint32_t> WordPieceTokenizer::encode(std::string_view text,
                                                      std::size_t max_tokens) const {
  std::vector<std::uint32_t> out;
  if (max_tokens == 0) return out;
  for (Segment& seg : split_added(decode_utf8(text), false)) {
    if (out.size() >= max_tokens) break;
    if (seg.token_id >= 0) {
      out.push_back(static_cast<std::uint32_t>(seg.token_id));
    } else {
      encode_text(seg.text, max_tokens, out);
    }
  }
  return out;
}

}  // namespace korvane
