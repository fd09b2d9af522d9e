/*
 * Proposes relations between named entities from the words that stand between two mentions in
 * lowercased text. `extract_heuristic_relations` and `between_windows` walk the same pairs, in
 * position order, and cut each window with `pair_window`; the first then matches it against the
 * phrase, residence and role tables and drops repeats, while the second hands the windows out. The
 * remaining public functions type a claim's two ends, recognise numbers, versions and dates, and
 * turn a free-form relation name into a token. Nothing is shared between calls but constant
 * tables.
 */
#include "knowledge/relations.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "knowledge/char_class.h"
#include "knowledge/extraction.h"
#include "knowledge/mentions.h"

namespace korvane::graph {
namespace {

// An initializer_list does not own its elements. The rows are namespace-scope constants, whose
// backing arrays last as long as they do; a row built inside a function and returned would dangle.
struct PhraseRow {
  std::string_view rel_type;
  std::initializer_list<std::string_view> phrases;
};

// Tested in this order; within a row, phrases in the order given.
const std::array<PhraseRow, 16> kPhraseRows = {{
    {"ceo_of", {"is the ceo of", "is ceo of", "serves as ceo of"}},
    {"cto_of", {"is the cto of", "is cto of", "serves as cto of"}},
    {"cfo_of", {"is the cfo of", "is cfo of", "serves as cfo of"}},
    {"founded", {"is the founder of", "is founder of", "co-founded"}},
    {"founded", {"founded"}},
    {"leads", {"leads", "heads", "manages", "directs"}},
    {"runs", {"runs", "is running", "now runs"}},
    {"works_at", {"works at", "works for", "employed at", "employed by", "joined"}},
    {"born_in", {"was born in", "born in"}},
    {"headquartered_in",
     {"is headquartered in", "headquartered in", "is based in", "based in", "located in"}},
    {"married_to", {"is married to", "married to", "wed to"}},
    {"acquired", {"acquired", "bought", "purchased", "took over"}},
    {"subsidiary_of", {"is a subsidiary of", "subsidiary of", "is owned by", "owned by"}},
    {"speaks", {"speaks", "is fluent in"}},
    {"member_of", {"is a member of", "member of", "belongs to", "part of"}},
    {"reports_to", {"reports to"}},
}};

// Only tested when no other mention lies between the two names: "Alice met
// Bob in Paris" must not make Alice live in Paris.
const std::array<PhraseRow, 2> kResidenceRows = {{
    {"lives_in",
     {"lives in", "live in", "living in", "now lives in", "resides in", "reside in",
      "residing in", "moved to", "has moved to", "relocated to", "has relocated to"}},
    {"hometown", {"hometown is", "grew up in", "originally from"}},
}};

struct RoleWord {
  std::string_view word;
  std::string_view rel_type;
};
// Order matters: `match_roles` stops at the first role found. Entries must be lowercase, since
// they are compared with lowercased text.
constexpr std::array<RoleWord, 7> kRoleWords = {{{"ceo", "ceo_of"},
                                                 {"cto", "cto_of"},
                                                 {"cfo", "cfo_of"},
                                                 {"founder", "founded"},
                                                 {"president", "leads"},
                                                 {"director", "leads"},
                                                 {"head", "leads"}}};

// Compared with whole words of the window, so an entry must be a single lowercase word without
// spaces.
constexpr std::array<std::string_view, 13> kNegationCues = {
    "not", "no", "never", "denied", "refuted", "isn't", "wasn't",
    "aren't", "weren't", "doesn't", "didn't", "disputes", "denies"};

// Searched as substrings of the window, unlike the negation cues, so "rumor" also finds "rumors".
constexpr std::array<std::string_view, 11> kHedgeCues = {
    "may", "might", "allegedly", "reportedly", "rumor", "rumored",
    "said", "claims", "according", "stated", "announced"};

constexpr std::array<std::string_view, 4> kValueRelations = {"runs", "born_in", "released",
                                                             "founded_in"};

// The relation vocabulary that types a claim's ends.
enum class SourceRule { kFixed, kByNameProject, kByName };
// kFixed uses `source_type` as it stands. The other two rules ignore it and classify the source by
// its name: kByNameProject replaces an unknown result with "project", kByName keeps it.
struct RelationGroup {
  std::string_view source_type;  // for kFixed
  std::string_view target_type;
  SourceRule rule;
  std::initializer_list<std::string_view> relations;
};
// The first group that lists a relation decides its types. No name stands in two lists now; one
// added to a second list would have no effect there. Entries must be lowercase, because the lookup
// lowercases its argument first.
const std::array<RelationGroup, 9> kRelationGroups = {{
    {"person", "person", SourceRule::kFixed,
     {"met", "knows", "son_of", "daughter_of", "father_of", "mother_of", "parent_of",
      "child_of", "brother_of", "sister_of", "sibling_of", "married_to", "engaged_to", "dating",
      "date_night", "friends_with", "colleagues", "roommate", "neighbor", "mentors",
      "mentored_by", "manages", "reports_to", "called", "texted", "messaged"}},
    {"person", "project", SourceRule::kFixed,
     {"leads", "created", "built", "designed", "architected", "owns", "works_on",
      "contributes_to", "maintains"}},
    {"project", "project", SourceRule::kFixed,
     {"derived_from", "extends", "forks", "replaces", "supersedes", "depends_on_project"}},
    {"person", "organization", SourceRule::kFixed,
     {"works_at", "works_for", "employed_at", "employed_by", "member_of", "belongs_to",
      "founded", "attended", "studied_at", "enrolled_in", "graduated_from"}},
    {"person", "place", SourceRule::kFixed,
     {"lives_in", "born_in", "grew_up_in", "located_in", "based_in", "moved_to", "visited",
      "traveled_to", "from"}},
    {"person", "concept", SourceRule::kFixed,
     {"interested_in", "studies", "researches", "specializes_in", "expert_in", "learning",
      "teaches"}},
    {"", "tech", SourceRule::kByNameProject,
     {"uses", "requires", "depends_on", "integrates", "built_with", "written_in", "coded_in",
      "compiled_with", "implemented_with", "powered_by", "runs_on"}},
    {"", "infrastructure", SourceRule::kByNameProject,
     {"deployed_on", "deployed_to", "hosted_on", "hosted_at", "served_by", "runs_on_infra"}},
    {"", "event", SourceRule::kByName,
     {"attended_event", "participated_in", "scheduled_for", "presented_at", "spoke_at"}},
}};

// Characters that cut value tokens besides white space.
constexpr std::string_view kValueBreaks = "\"'(),:;[]";
// Longest relation name the ledger accepts, in bytes.
constexpr std::size_t kMaxRelationBytes = 64;

template <typename List>
bool in_list(const List& list, std::string_view w) {
  // Exact, case-sensitive comparison; works for both the arrays and the initializer lists above.
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Whether mention j lies beyond the pair distance from mention i. Mentions
// are in position order, so every later one does too: a text with thousands
// of mentions pairs each only with its near neighbours.
bool too_far(const std::vector<Mention>& mentions, std::size_t i, std::size_t j) {
  return mentions[j].pos - mentions[i].pos > kMaxPairDistanceBytes;
}

// The window of one pair, when it passes the distance and emptiness tests.
struct Window {
  std::string normalized;  // N
  std::int32_t polarity = 1;
  std::string modality;
  // Points into the `mentions` vector given to `pair_window`, which must outlive the window and
  // stay unchanged.
  std::vector<const Mention*> intervening;
};

// Gives nothing when the starts are more than 150 bytes apart, when the mentions touch or overlap,
// or when only white space separates them. The caller passes i < j and the same lowercased text in
// which the mentions were found.
std::optional<Window> pair_window(const std::string& lower_text,
                                  const std::vector<Mention>& mentions, std::size_t i,
                                  std::size_t j) {
  const Mention& a = mentions[i];
  const Mention& b = mentions[j];
  if (b.pos - a.pos > kMaxPairDistanceBytes) return std::nullopt;
  const std::size_t start = a.pos + a.len;
  // Must come before the `substr` below: with overlapping mentions `b.pos - start` would wrap
  // around, since the offsets are unsigned.
  if (start >= b.pos || b.pos > lower_text.size()) return std::nullopt;
  const std::string_view w =
      trim_unicode(std::string_view(lower_text).substr(start, b.pos - start));
  if (w.empty()) return std::nullopt;
  Window win;
  win.modality = std::string(kModalityAsserted);
  for (std::string_view cue : kHedgeCues) {
    if (w.find(cue) != std::string_view::npos) {
      win.modality = std::string(kModalityReported);
      break;
    }
  }
  // Cues are left out so that negated text still matches the phrase tables: "is not the ceo of"
  // becomes "is the ceo of" with polarity -1. The polarity is set, not flipped, so two cues also
  // give -1. A window holding only cues gives an empty `normalized` but still counts as a window.
  for (std::string_view word : whitespace_words(w)) {
    if (negation_cue(word)) {
      win.polarity = -1;
      continue;
    }
    if (!win.normalized.empty()) win.normalized += ' ';
    win.normalized.append(word);
  }
  // In "Alice met Bob in Paris", Bob spans bytes 10 to 13 and Paris starts at 17, so Bob
  // intervenes between Alice and Paris. A mention that runs into the later name does not count.
  for (std::size_t k = i + 1; k < j; ++k) {
    const Mention& m = mentions[k];
    if (m.pos > a.pos && m.pos + m.len <= b.pos) win.intervening.push_back(&m);
  }
  return win;
}

// T ends with `phrase` at a word boundary on the left.
bool ends_with_phrase(std::string_view t, std::string_view phrase) {
  if (t.size() < phrase.size() || t.substr(t.size() - phrase.size()) != phrase) return false;
  if (t.size() == phrase.size()) return true;
  // Keeps a phrase from matching the tail of a longer word: "overheads" ends with "heads", but the
  // "r" before it rejects the match.
  return !is_alnum_cp(last_char(t.substr(0, t.size() - phrase.size())));
}

// The phrase has to end right before the later name, as `t` is the window without its trailing
// articles. Each row adds at most one candidate, but several rows may match the same window. The
// earlier name becomes the source.
template <std::size_t N>
void match_rows(const std::array<PhraseRow, N>& rows, std::string_view t, const Window& win,
                const Mention& a, const Mention& b, std::vector<RelationCandidate>& out) {
  for (const PhraseRow& row : rows) {
    for (std::string_view phrase : row.phrases) {
      // An intervening mention blocks the match unless its text is part of the phrase itself. If
      // "CEO" is also a known name, "Alice is the CEO of Acme" still relates Alice to Acme,
      // because "ceo" lies inside "is the ceo of".
      const bool covers = std::all_of(win.intervening.begin(), win.intervening.end(),
                                      [&](const Mention* m) {
                                        return phrase.find(m->lower) != std::string_view::npos;
                                      });
      if (!covers || !ends_with_phrase(t, phrase)) continue;
      out.push_back(RelationCandidate{*a.name, std::string(row.rel_type), *b.name, win.polarity,
                                      win.modality, std::string(kBandMedium)});
      break;
    }
  }
}

// The direction is reversed here: in "Acme's CEO Alice" the earlier name is the organization, so
// the later one becomes the source, giving Alice ceo_of Acme. The role may stand anywhere in the
// window but must end at a word boundary, so "'s headquarters" does not count as "head".
void match_roles(const Window& win, const Mention& a, const Mention& b,
                 std::vector<RelationCandidate>& out) {
  for (const RoleWord& role : kRoleWords) {
    const std::string apostrophe = "'s " + std::string(role.word);
    const std::string plain = "s " + std::string(role.word);
    if (contains_phrase_end_bounded(win.normalized, apostrophe) ||
        contains_phrase_end_bounded(win.normalized, plain)) {
      out.push_back(RelationCandidate{*b.name, std::string(role.rel_type), *a.name, win.polarity,
                                      win.modality, std::string(kBandMedium)});
      return;
    }
  }
}

// Keeps the first candidate for each source, relation and target, in order. Polarity and modality
// are not part of the key, so those of the first one stand. Repeats are normal: "co-founded"
// matches both "founded" rows, since the hyphen counts as a word boundary.
std::vector<RelationCandidate> dedupe(std::vector<RelationCandidate> in) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<RelationCandidate> out;
  for (RelationCandidate& c : in) {
    // The key is built from copies before `c` is moved, so the moved candidate is still whole.
    if (seen.emplace(c.src, c.rel_type, c.dst).second) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

bool negation_cue(std::string_view word) { return in_list(kNegationCues, word); }

std::string strip_trailing_articles(std::string_view text) {
  std::vector<std::string_view> words = whitespace_words(text);
  // Loops because several articles may follow one another; articles further left stay, as phrases
  // such as "is the ceo of" need them.
  while (!words.empty() &&
         (words.back() == "a" || words.back() == "an" || words.back() == "the")) {
    words.pop_back();
  }
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// Only the right side is checked; a match may begin in the middle of a word. An empty phrase never
// matches.
bool contains_phrase_end_bounded(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  std::size_t pos = text.find(phrase);
  while (pos != std::string_view::npos) {
    const std::size_t end = pos + phrase.size();
    if (end == text.size() || !is_alnum_cp(first_char(text.substr(end)))) return true;
    // Retries one whole character further on, so overlapping occurrences are seen and the search
    // never restarts inside a UTF-8 sequence. With "'s head" in "'s headcount, 's head", the first
    // hit fails on the "c" and the second succeeds at the end of the text.
    pos = text.find(phrase, decode_at(text, pos).end);
  }
  return false;
}

std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           const std::vector<std::string>& names) {
  if (names.size() < 2) return {};
  // Mentions are found in, and windows cut from, this same string. Lowercasing can change the byte
  // length of a character, so the offsets would not fit `text`.
  const std::string lower = lowercase_per_char(text);
  const std::vector<Mention> mentions = find_mentions(lower, names);
  std::vector<RelationCandidate> out;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    for (std::size_t j = i + 1; j < mentions.size() && !too_far(mentions, i, j); ++j) {
      const std::optional<Window> win = pair_window(lower, mentions, i, j);
      if (!win) continue;
      // "works at the" becomes "works at", so an article before the later name does not prevent a
      // match.
      const std::string t(trim_end_unicode(strip_trailing_articles(win->normalized)));
      match_rows(kPhraseRows, t, *win, mentions[i], mentions[j], out);
      if (win->intervening.empty()) match_rows(kResidenceRows, t, *win, mentions[i], mentions[j], out);
      // Gets the window itself rather than `t`, because the role search does not depend on how the
      // window ends.
      match_roles(*win, mentions[i], mentions[j], out);
    }
  }
  return dedupe(std::move(out));
}

// Yields one entry per pair of mentions without removing repeats, so names that occur several
// times give several windows. Trailing articles stay in `between`.
std::vector<BetweenWindow> between_windows(std::string_view text,
                                           const std::vector<std::string>& names) {
  if (names.size() < 2) return {};
  const std::string lower = lowercase_per_char(text);
  const std::vector<Mention> mentions = find_mentions(lower, names);
  std::vector<BetweenWindow> out;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    for (std::size_t j = i + 1; j < mentions.size() && !too_far(mentions, i, j); ++j) {
      std::optional<Window> win = pair_window(lower, mentions, i, j);
      if (!win) continue;
      // Moving the two strings out leaves `intervening` untouched, so it can still be read in the
      // same expression.
      out.push_back(BetweenWindow{*mentions[i].name, *mentions[j].name,
                                  std::move(win->normalized), win->polarity,
                                  std::move(win->modality), !win->intervening.empty()});
    }
  }
  return out;
}

std::pair<std::string, std::string> classify_with_relationship(std::string_view src,
                                                               std::string_view dst,
                                                               std::string_view rel_type) {
  const std::string rel = lowercase_per_char(rel_type);
  for (const RelationGroup& g : kRelationGroups) {
    if (!in_list(g.relations, rel)) continue;
    switch (g.rule) {
      case SourceRule::kFixed:
        return {std::string(g.source_type), std::string(g.target_type)};
      case SourceRule::kByNameProject: {
        std::string source = classify_entity_type(src);
        if (source == kTypeUnknown) source = "project";
        return {std::move(source), std::string(g.target_type)};
      }
      case SourceRule::kByName:
        return {classify_entity_type(src), std::string(g.target_type)};
    }
  }
  // A relation in no group, such as "ceo_of", says nothing about the types, so both ends are
  // guessed from their names.
  return {classify_entity_type(src), classify_entity_type(dst)};
}

bool is_value_object(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty() || t.front() == '.' || t.front() == '-') return false;
  bool digit = false;
  // True while the last character was a separator. "1..2" fails at its second dot, and "3." fails
  // at the return because the flag is still set.
  bool prev_sep = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
      prev_sep = false;
    } else if (c == '.' || c == '-') {
      if (prev_sep) return false;
      prev_sep = true;
    } else {
      return false;
    }
  }
  return digit && !prev_sep;
}

bool relation_admits_value_object(std::string_view rel_type, std::string_view object) {
  if (!is_value_object(object)) return true;
  // Compared exactly, without the lowercasing done in `classify_with_relationship`, so "Runs"
  // would not admit a number.
  return in_list(kValueRelations, rel_type);
}

// Splits the text, with code stripped, at white space and the break characters, then keeps the
// tokens that are value objects. "Python 3.11, released 2024-01-05." gives "3.11" and
// "2024-01-05"; "10:30" gives "10" and "30", since a colon cuts.
std::vector<std::string> extract_value_candidates(std::string_view text) {
  const std::string stripped = strip_code(text);
  const std::string_view s = stripped;
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views of `stripped`
  auto take = [&](std::string_view token) {
    // Drops the punctuation that ends a sentence, as `is_value_object` would reject "3.11." for
    // its last dot.
    while (!token.empty() && (token.back() == '.' || token.back() == '!' || token.back() == '?')) {
      token.remove_suffix(1);
    }
    if (token.empty() || !is_value_object(token)) return;
    if (seen.insert(token).second) out.emplace_back(token);
  };
  std::size_t start = 0;
  bool in_token = false;
  for_each_char(s, [&](UChar32 c, std::size_t at, std::size_t) {
    // The range test limits the cast to ASCII. Without it U+012C could be narrowed to 0x2C, a
    // comma, and would cut the token.
    const bool brk = is_space_cp(c) ||
                     (c >= 0 && c < 0x80 && kValueBreaks.find(static_cast<char>(c)) !=
                                                std::string_view::npos);
    if (brk) {
      if (in_token) take(s.substr(start, at - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = at;
    }
  });
  // The last token has no break after it, so the loop has not taken it yet.
  if (in_token) take(s.substr(start));
  return out;
}

std::optional<std::string> normalize_relation(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::string out;
  // Set by a run of other characters and written only before the next letter or digit. A run thus
  // gives one underscore, and leading or trailing runs give none: "--Works / At!" becomes
  // "works_at".
  bool pending_sep = false;
  for_each_char(t, [&](UChar32 c, std::size_t, std::size_t) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !digit) {
      pending_sep = !out.empty();
      return;
    }
    if (pending_sep) out += '_';
    pending_sep = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // The limit applies to the result, not the input. This test also guarantees that `out[0]` exists
  // for the next line.
  if (out.empty() || out.size() > kMaxRelationBytes) return std::nullopt;
  if (!(out[0] >= 'a' && out[0] <= 'z')) return std::nullopt;
  return out;
}

}  // namespace korvane::graph
