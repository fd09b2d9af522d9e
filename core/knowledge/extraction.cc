/*
 * Finds candidate names in a text by their capitalization, decides which may become entities,
 * guesses a type for a name and counts cue words in a text. Extraction is a single scan:
 * characters form words, `take_word` gathers capitalized words into a run, and `flush_run` trims
 * the run, joins it and puts it through `admit_entity` and, for one word, the lexicon. The run and
 * the output list belong to the scan and are passed along by reference. The run holds views into
 * the text, which must therefore stay alive until the scan ends.
 */
#include "knowledge/extraction.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "knowledge/char_class.h"
#include "knowledge/entity_text.h"

namespace korvane::graph {
namespace {

// Words that are not names however they are written: the fallback verdict for
// single-word candidates the lexicon knows too little about. Lowercase,
// compared byte-exactly with the lowercased token.
constexpr std::array<std::string_view, 378> kCommonWords = {
    "about", "above", "actually", "add", "added", "adding", "after", "again", "against", "ago",
    "all", "almost", "already", "also", "although", "always", "another", "anyway", "apparently",
    "around", "ask", "asked", "back", "basically", "because", "before", "began", "begin",
    "behind", "below", "besides", "better", "between", "big", "both", "bring", "build", "builder",
    "built", "call", "called", "came", "can", "cannot", "capability", "certainly", "change",
    "changed", "check", "checked", "clearly", "close", "closed", "code", "come", "coming",
    "common", "compare", "consider", "critically", "current", "currently", "day", "days",
    "decide", "decided", "default", "definitely", "delete", "deleted", "did", "different", "do",
    "does", "doing", "done", "down", "during", "each", "early", "easy", "efficient", "either",
    "else", "end", "enough", "especially", "even", "eventually", "ever", "every", "everything",
    "exactly", "example", "except", "expected", "fail", "failed", "failing", "fails", "far",
    "fast", "few", "final", "finally", "find", "first", "fix", "fixed", "fixing", "follow",
    "following", "found", "from", "full", "further", "general", "generally", "get", "gets",
    "getting", "give", "given", "go", "going", "good", "got", "great", "had", "happens", "hard",
    "has", "have", "having", "hence", "here", "high", "hopefully", "how", "however", "idea",
    "ideally", "idempotent", "if", "important", "instead", "into", "issue", "just", "keep", "key",
    "kind", "large", "last", "later", "least", "less", "let", "lets", "like", "likely", "line",
    "link", "linked", "little", "long", "look", "looked", "looking", "low", "made", "main",
    "make", "makes", "making", "many", "may", "maybe", "mean", "means", "meanwhile", "might",
    "more", "moreover", "most", "mostly", "move", "moved", "much", "must", "near", "need",
    "needed", "needs", "never", "new", "next", "nice", "no", "nope", "normally", "not", "note",
    "nothing", "now", "obviously", "of", "off", "often", "ok", "okay", "old", "on", "once", "one",
    "only", "open", "opened", "option", "or", "other", "otherwise", "our", "out", "over",
    "overall", "own", "part", "pass", "passed", "past", "per", "perhaps", "plan", "please",
    "point", "possible", "possibly", "previous", "previously", "probably", "problem", "put",
    "quick", "quickly", "quite", "rather", "ready", "real", "really", "reason", "recent",
    "recently", "remove", "removed", "result", "results", "right", "run", "running", "runs",
    "said", "same", "saw", "say", "says", "second", "see", "seems", "seen", "set", "several",
    "should", "show", "shows", "similar", "simple", "simply", "since", "small", "so", "some",
    "something", "sometimes", "soon", "start", "started", "starting", "still", "stop", "stopped",
    "such", "sure", "take", "taken", "target", "test", "tested", "testing", "tests", "than",
    "that", "then", "there", "therefore", "these", "thing", "things", "think", "this", "those",
    "though", "three", "through", "thus", "time", "today", "together", "tomorrow", "tonight",
    "too", "took", "total", "tried", "true", "try", "trying", "turn", "two", "under",
    "unfortunately", "unless", "until", "up", "update", "updated", "upon", "use", "used", "using",
    "usually", "very", "want", "wanted", "way", "weaker", "well", "went", "were", "what",
    "whatever", "when", "whenever", "where", "whether", "which", "while", "why", "will", "with",
    "within", "without", "work", "worked", "working", "works", "would", "wrong", "yes",
    "yesterday", "yet", "you", "your", "false", "nil", "none", "null", "undefined"
};

// Technology names: a name that is one of these is typed "tech".
constexpr std::array<std::string_view, 45> kTechWords = {
    "faiss", "onnx", "scann", "redis", "kafka", "docker", "kubernetes", "react", "python", "rust",
    "java", "swift", "flutter", "pytorch", "tensorflow", "numpy", "pandas", "spark", "hadoop",
    "nginx", "postgres", "mysql", "sqlite", "graphql", "grpc", "oauth", "jwt", "html", "css",
    "api", "sdk", "ml", "ai", "gpu", "cpu", "ram", "ssd", "aws", "gcp", "claude", "openai",
    "anthropic", "gemini", "llama", "ollama"
};

// First words of two-word names that name a thing, not a person ("Team
// Alpha", "The Beatles").
constexpr std::array<std::string_view, 27> kNonPersonHeads = {
    "org", "the", "app", "api", "team", "task", "plan", "tool", "code", "group", "agent", "model",
    "build", "system", "server", "client", "deploy", "config", "project", "company", "service",
    "version", "release", "database", "db", "operation", "department"
};

// The three cue lists are compared with whole lowercased words, so entries must be lowercase. The
// word splitter keeps ASCII apostrophes, which lets "isn't" match as one word.
constexpr std::array<std::string_view, 13> kNegationCues = {
    "not", "no", "never", "denied", "refuted", "isn't", "wasn't",
    "aren't", "weren't", "doesn't", "didn't", "disputes", "denies"};

constexpr std::array<std::string_view, 19> kTemporalCues = {
    "was", "now", "ago", "were", "then", "until", "after", "since", "later", "before",
    "during", "former", "current", "earlier", "recently", "tomorrow", "currently",
    "yesterday", "previously"};

constexpr std::array<std::string_view, 11> kHedgeCues = {
    "may", "said", "might", "rumor", "claims", "stated", "rumored", "allegedly", "according",
    "announced", "reportedly"};

// Searched as substrings of the lowercased text, spaces and punctuation included: a text that
// starts with "But" does not contain " but ".
constexpr std::array<std::string_view, 6> kCompoundMarkers = {
    "; ", ", then ", ", subsequently ", " but ", " however ", " although "};

// Characters that end an extraction segment. A full stop does not: "Dr. Who"
// and "St. Louis" stay one run.
constexpr std::string_view kSegmentBreaks = "\n!\"(),:;?[]";

// A run longer than this many tokens is prose in title case, not a name.
constexpr std::size_t kMaxRunTokens = 6;
// More all-caps tokens than this and the run is shouting, not a name.
constexpr std::size_t kMaxRunAllCaps = 2;
// A candidate needs at least this many letters or digits.
constexpr std::size_t kMinNameAlnum = 2;
// Admission limits: words left after stopword trimming, and characters of the
// whole trimmed name (39 is the longest admitted).
constexpr std::size_t kMaxAdmittedWords = 4;
constexpr std::size_t kMaxNameChars = 40;
// A lone all-caps word this long is a shouted word, not an acronym.
constexpr std::size_t kMaxLoneAcronymChars = 7;
// All-caps multi-word names are refused when any word is this long.
constexpr std::size_t kMaxCapsWordChars = 6;
// A trailing stopword shorter than this ("A", "I") is kept: "Plan A".
constexpr std::size_t kMinTrailingStopwordChars = 2;
// The lexicon's thresholds, in texts.
constexpr std::int64_t kLexiconMinCount = 3;
constexpr std::int64_t kLexiconWordRatio = 2;

// Compares byte for byte, so the caller must pass the word in lowercase.
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool contains_letter(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (is_letter_cp(c)) found = true;
  });
  return found;
}

bool contains_lowercase(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (is_lower_letter_cp(c)) found = true;
  });
  return found;
}

// The length check comes first because `s.size() - suffix.size()` would wrap around for a shorter
// `s`.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes leading stopwords, then trailing stopwords of two or more
// characters, in place.
template <typename T>
void trim_stopwords(std::vector<T>& words) {
  // Counts first and erases once. If every word is a stopword, the list ends up empty and the loop
  // below does not run.
  std::size_t lead = 0;
  while (lead < words.size() && is_entity_stopword(words[lead])) ++lead;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(lead));
  // The length test applies at the end only: "The Plan A" becomes "Plan A", while a lone "A" is
  // already gone as a leading stopword.
  while (!words.empty() && is_entity_stopword(words.back()) &&
         char_count(words.back()) >= kMinTrailingStopwordChars) {
    words.pop_back();
  }
}

// The lexicon's verdict on a one-word candidate: true when it is a word.
bool lexicon_says_word(std::string_view word, const LexiconLookup& lookup) {
  // The lookup is keyed by the lowercase form. An empty `lookup` counts as having no statistics,
  // which leaves the verdict to the built-in list.
  const std::string lower = lowercase_per_char(word);
  return is_common_word(word, lookup ? lookup(lower) : std::nullopt);
}

// Turns one run of capitalized tokens into at most one candidate name.
void flush_run(std::vector<std::string_view>& run, const LexiconLookup& lookup,
               std::vector<std::string>& out) {
  std::vector<std::string_view> tokens;
  // Emptying `run` before any return means that the caller can start the next run whether or not
  // this one gave a name.
  tokens.swap(run);
  trim_stopwords(tokens);
  // The limit applies after trimming, so stopwords at the edges do not use it up.
  if (tokens.empty() || tokens.size() > kMaxRunTokens) return;
  const auto caps = std::count_if(tokens.begin(), tokens.end(),
                                  [](std::string_view t) { return is_all_caps_token(t); });
  if (static_cast<std::size_t>(caps) > kMaxRunAllCaps) return;
  std::string name;
  // Tokens are joined by one space whatever stood between them in the text, so "Jean-Luc" comes
  // out as "Jean Luc".
  for (std::string_view t : tokens) {
    if (!name.empty()) name += ' ';
    name.append(t);
  }
  std::size_t alnum = 0;
  for_each_char(name, [&](UChar32 c, std::size_t, std::size_t) {
    if (is_alnum_cp(c)) ++alnum;
  });
  // The count excludes single characters: "X" has one letter or digit and is dropped, "X1" has two
  // and goes on to `admit_entity`.
  if (alnum < kMinNameAlnum || !admit_entity(name)) return;
  // Only one-word names face the lexicon; "New York" is kept although "new" is a common word.
  if (whitespace_words(name).size() == 1 && lexicon_says_word(name, lookup)) return;
  out.push_back(std::move(name));
}

// Feeds one word of a segment to the run builder.
void take_word(std::string_view word, std::vector<std::string_view>& run,
               const LexiconLookup& lookup, std::vector<std::string>& out) {
  bool possessive = false;
  std::string_view stripped = word;
  // The suffix comes off before the case tests, and the flag ends the run after this word:
  // "Alice's Garden" gives "Alice" and "Garden", not one name.
  if (word.size() >= 2 && (ends_with(word, "'s") || ends_with(word, "'S"))) {
    stripped = word.substr(0, word.size() - 2);
    possessive = true;
  } else if (ends_with(word, "'")) {
    stripped = word.substr(0, word.size() - 1);
    possessive = true;
  }
  // A bare "'" or "'s" would leave nothing to look at, so the word is restored; neither form then
  // joins a run.
  if (stripped.empty()) {
    stripped = word;
    possessive = false;
  }
  bool joins = false;
  // A word without letters breaks the run: "Windows 95 Beta" gives "Windows" and "Beta" as
  // separate candidates.
  if (!contains_letter(stripped)) {
    joins = false;
  } else if (stripped.size() == 1) {
    joins = stripped[0] >= 'A' && stripped[0] <= 'Z';
  } else {
    // The second test admits words such as "3D", which start with a digit but have no lowercase
    // letter. "iPhone" fails both tests.
    joins = is_upper_cp(first_char(stripped)) || !contains_lowercase(stripped);
  }
  if (!joins) {
    // The word itself is dropped and only closes what came before it: "Alice met Bob" leaves two
    // runs.
    flush_run(run, lookup, out);
    return;
  }
  run.push_back(stripped);
  if (possessive) flush_run(run, lookup, out);
}

void dedupe_in_place(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (std::string& n : names) {
    // `insert` copies the name, so moving it afterwards is fine. The first occurrence stays and
    // the order is kept; names differing in case count as different.
    if (seen.insert(n).second) kept.push_back(std::move(n));
  }
  names.swap(kept);
}

}  // namespace

std::string strip_code(std::string_view text) {
  if (text.find('`') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t tick = text.find('`', i);
    if (tick == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, tick - i));
    // The space keeps the words on either side of a code span apart: "use`x`now" becomes "use
    // now".
    out += ' ';
    // A fence also begins with a single backtick, so it must be tested first. `compare` stops at
    // the end of the text if fewer than three characters are left.
    if (text.compare(tick, 3, "```") == 0) {
      const std::size_t close = text.find("```", tick + 3);
      // A fence that is never closed drops the rest of the text.
      if (close == std::string_view::npos) break;
      i = close + 3;
    } else {
      const std::size_t close = text.find('`', tick + 1);
      // A single backtick without a partner is treated as stray: only the mark is lost, and the
      // text after it is kept.
      if (close == std::string_view::npos) {
        out.append(text.substr(tick + 1));
        break;
      }
      i = close + 1;
    }
  }
  return out;
}

bool is_common_word(std::string_view token, const std::optional<CaseStats>& stats) {
  if (stats) {
    // Evidence for a name wins first: with `cap_mid_n` 5, `lower_n` 2 and `cap_start_n` 4 all
    // three conditions hold and the token is not a common word.
    if (stats->cap_mid_n >= kLexiconMinCount && stats->cap_mid_n > stats->lower_n &&
        stats->cap_mid_n >= stats->cap_start_n) {
      return false;
    }
    // With `lower_n` 6 and `cap_mid_n` 3, 6 >= 2 * 3 makes it a word. With `lower_n` 5 neither
    // rule applies and the built-in list decides.
    if (stats->lower_n >= kLexiconMinCount &&
        stats->lower_n >= kLexiconWordRatio * stats->cap_mid_n) {
      return true;
    }
  }
  return in_list(kCommonWords, lowercase_per_char(token));
}

bool admit_entity(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  // Possessives are refused, not shortened: "Alice's" fails here although
  // `is_rejected_entity_name` lets it through. Extraction strips the suffix before it gets this
  // far.
  if (ends_with(trimmed, "'s") || ends_with(trimmed, "\xE2\x80\x99s") || ends_with(trimmed, "'")) {
    return false;
  }
  if (is_rejected_entity_name(trimmed)) return false;
  std::vector<std::string_view> words = whitespace_words(trimmed);
  trim_stopwords(words);
  if (words.empty()) return false;
  // Repeats the letter test on what trimming left: "The 42" has letters as a whole, but only "42"
  // remains.
  if (std::none_of(words.begin(), words.end(), contains_letter)) return false;
  // Words are counted after trimming, length before it. "The Bank of New York" keeps four words
  // and passes; the inner "of" counts as one.
  if (words.size() > kMaxAdmittedWords || char_count(trimmed) >= kMaxNameChars) return false;
  if (words.size() == 1) {
    // "NASA" passes with 4 characters, "WARNING" is refused with 7.
    return !(is_all_caps_token(words[0]) && char_count(words[0]) >= kMaxLoneAcronymChars);
  }
  // One word with a lowercase letter is enough to admit the name; the length test below applies
  // only when all words are in capitals. "IBM NASA" passes it, "GLOBAL IBM" fails on the 6
  // characters of "GLOBAL".
  if (!std::all_of(words.begin(), words.end(), is_all_caps_token)) return true;
  return std::none_of(words.begin(), words.end(), [](std::string_view w) {
    return char_count(w) >= kMaxCapsWordChars;
  });
}

// The structural test runs first, so the lookup is not called for a name that is refused anyway.
bool admit_entity_with(std::string_view name, const LexiconLookup& lookup) {
  if (!admit_entity(name)) return false;
  const std::vector<std::string_view> words = whitespace_words(name);
  if (words.size() != 1) return true;
  return !lexicon_says_word(words[0], lookup);
}

bool is_tech_word(std::string_view lowercase_word) { return in_list(kTechWords, lowercase_word); }

std::string classify_entity_type(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return std::string(kTypeUnknown);
  if (is_tech_word(lowercase_per_char(trimmed))) return std::string(kTypeTech);
  // Having no lowercase letter is enough, so "42" is typed as tech too. The size test leaves a
  // single letter such as "X" to the end, where it is unknown.
  if (trimmed.size() > 1 && !contains_lowercase(trimmed)) return std::string(kTypeTech);
  if (trimmed.find(' ') != std::string_view::npos) {
    const std::vector<std::string_view> words = whitespace_words(trimmed);
    if (words.size() == 2 && is_upper_cp(first_char(words[0])) &&
        is_upper_cp(first_char(words[1]))) {
      const std::string first = lowercase_per_char(words[0]);
      // Comes before the tech test because "api" is in both lists: "API Gateway" is unknown, while
      // "Apache Kafka" reaches the next test and is tech.
      if (in_list(kNonPersonHeads, first)) return std::string(kTypeUnknown);
      if (is_tech_word(first) || is_tech_word(lowercase_per_char(words[1]))) {
        return std::string(kTypeTech);
      }
      // Two capitalized words that neither list claimed are taken for a person.
      return std::string(kTypePerson);
    }
  }
  return std::string(kTypeUnknown);
}

std::vector<std::string> extract_heuristic_entities_inner(std::string_view text,
                                                          const LexiconLookup& lookup) {
  std::vector<std::string> out;
  std::vector<std::string_view> run;
  std::size_t word_start = 0;
  bool in_word = false;
  // Does nothing when no word is open, so it can be called at each separator, even several in a
  // row.
  auto end_word = [&](std::size_t at) {
    if (in_word) take_word(text.substr(word_start, at - word_start), run, lookup, out);
    in_word = false;
  };
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t) {
    // The range check must precede the cast, which would otherwise map a larger code point onto
    // some unrelated `char`.
    if (c >= 0 && c < 0x80 && kSegmentBreaks.find(static_cast<char>(c)) != std::string_view::npos) {
      // The word has to join the run before the run is flushed; in the other order "Alice, Bob"
      // would carry "Alice" over into the next segment.
      end_word(at);
      flush_run(run, lookup, out);
      return;
    }
    // Apostrophes stay inside the word so that `take_word` can recognize a possessive.
    if (is_alnum_cp(c) || c == '\'') {
      if (!in_word) {
        in_word = true;
        word_start = at;
      }
      return;
    }
    // Spaces, full stops and hyphens end the word but leave the run open, which is how names of
    // several words form.
    end_word(at);
  });
  // A text may end in the middle of a word; the last word and then the last run are closed as at a
  // segment break.
  end_word(text.size());
  flush_run(run, lookup, out);
  dedupe_in_place(out);
  return out;
}

TextFeatures analyze_text_features(std::string_view text, const std::vector<std::string>& entities) {
  TextFeatures f;
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t) {
    ++f.char_length;
    // Counts marks, not sentences: "Wait..." adds three. A text without any is raised to 1 below.
    if (c == '.' || c == '!' || c == '?') ++f.sentence_count;
    if (is_alnum_cp(c) || c == '\'') {
      if (!in_word) start = at;
      in_word = true;
    } else if (in_word) {
      words.push_back(lowercase_per_char(text.substr(start, at - start)));
      in_word = false;
    }
  });
  if (in_word) words.push_back(lowercase_per_char(text.substr(start)));
  f.sentence_count = std::max<std::uint64_t>(f.sentence_count, 1);
  f.entity_count = entities.size();
  // The three tests are independent, and a repeated cue counts each time it occurs.
  for (const std::string& w : words) {
    if (in_list(kNegationCues, w)) ++f.negation_cue_count;
    if (in_list(kTemporalCues, w)) ++f.temporal_cue_count;
    if (in_list(kHedgeCues, w)) ++f.modality_cue_count;
  }
  // The markers contain spaces and punctuation, which the word list no longer has, so the whole
  // text is lowercased and searched.
  const std::string lower = lowercase_per_char(text);
  f.has_compound_markers = std::any_of(kCompoundMarkers.begin(), kCompoundMarkers.end(),
                                       [&](std::string_view m) {
                                         return lower.find(m) != std::string::npos;
                                       });
  const std::string_view body = trim_end_unicode(text);
  // Trailing whitespace is trimmed first so that "Ready? " still counts as a question. One hedge
  // cue is enough to rule out an assertion, as "may" does in "She may leave".
  f.likely_assertion = !ends_with(body, "?") && words.size() >= 2 && f.modality_cue_count == 0;
  return f;
}

}  // namespace korvane::graph
