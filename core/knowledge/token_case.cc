/*
 * Records how texts capitalize each word and answers lookups from those counts. The scan cuts the
 * text into words and hands them to an Observer, which classifies each by its first letter and by
 * whether a sentence has just begun. The distinct results are added to one SQLite row per
 * lowercased word, inside a savepoint. Lookups read that row on the same connection and treat
 * errors as an unknown word.
 */
#include "knowledge/token_case.h"

#include <algorithm>
#include <set>

#include "base/text_case.h"
#include "knowledge/char_class.h"

namespace korvane::graph {
namespace {

// Characters that end a sentence segment for case observation. Unlike entity
// extraction, list markup (bullets, "*", "|", ">") and dashes start a new
// segment, because the word after them is capitalized by convention, not
// because it is a name. The comma and ")" do not cut.
bool cuts_sentence(UChar32 c) {
  // The hexadecimal cases are the en and em dash, the curly double quotes and the bullet. An ASCII
  // hyphen does not cut.
  switch (c) {
    case '\n': case '!': case '"': case '(': case '*': case '.': case ':': case ';':
    case '>': case '?': case '[': case '|':
    case 0x2013: case 0x2014: case 0x201C: case 0x201D: case 0x2022:
      return true;
    default:
      return false;
  }
}

// Observed words have at least this many characters.
constexpr std::size_t kMinObservedChars = 2;

// The same parameters serve as first values and as increments, so a new and a known token need no
// separate handling.
constexpr std::string_view kInsertSql =
    "INSERT INTO token_case_stats (token, lower_n, cap_mid_n, cap_start_n) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(token) DO UPDATE SET lower_n = lower_n + ?2, cap_mid_n = cap_mid_n + ?3, "
    "cap_start_n = cap_start_n + ?4";
constexpr std::string_view kSelectSql =
    "SELECT lower_n, cap_mid_n, cap_start_n FROM token_case_stats WHERE token = ?1";

// Holds the scan state of one text. `seen` removes repeats while `out` keeps the order of
// appearance. The key includes the class, so one text can count a token once in each class.
struct Observer {
  std::vector<std::pair<std::string, TokenCase>> out;
  std::set<std::pair<std::string, TokenCase>> seen;
  bool sentence_start = true;

  void word(std::string_view w) {
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    // Apostrophes alone are not a word, so the next word can still open the sentence.
    if (w.empty()) return;
    bool letters_only = true;
    for_each_char(w, [&](UChar32 c, std::size_t, std::size_t) {
      if (!is_letter_cp(c) && c != '\'') letters_only = false;
    });
    // Such a word is not recorded but still uses up the sentence start: after "3D", "Printing"
    // counts as capitalized mid-sentence.
    if (char_count(w) < kMinObservedChars || !letters_only) {
      sentence_start = false;
      return;
    }
    TokenCase cls = TokenCase::kLower;
    if (is_upper_cp(first_char(w))) cls = sentence_start ? TokenCase::kCapStart : TokenCase::kCapMid;
    std::pair<std::string, TokenCase> obs{lowercase_per_char(w), cls};
    if (seen.insert(obs).second) out.push_back(std::move(obs));
    sentence_start = false;
  }
};

// A statement without parameters, run from the connection's cache.
Status run_cached(db::Connection& conn, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  return st.run();
}

Status record_all(db::Connection& conn,
                  const std::vector<std::pair<std::string, TokenCase>>& observations) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kInsertSql));
  for (const auto& [token, cls] : observations) {
    // Exactly one of the three counters gets a 1 for each observation.
    KV_TRY(stmt.bind_text(1, token));
    KV_TRY(stmt.bind_int64(2, cls == TokenCase::kLower ? 1 : 0));
    KV_TRY(stmt.bind_int64(3, cls == TokenCase::kCapMid ? 1 : 0));
    KV_TRY(stmt.bind_int64(4, cls == TokenCase::kCapStart ? 1 : 0));
    KV_TRY(stmt.run());
    // SQLite takes new bindings only on a statement that has been reset since its last step.
    stmt.reset();
  }
  return Status();
}

}  // namespace

std::vector<std::pair<std::string, TokenCase>> token_case_observations(std::string_view text) {
  const std::string stripped = strip_code(text);
  const std::string_view s = stripped;
  Observer obs;
  std::size_t start = 0;
  bool in_word = false;
  for_each_char(s, [&](UChar32 c, std::size_t at, std::size_t) {
    const bool word_char = is_alnum_cp(c) || c == '\'';
    if (word_char) {
      if (!in_word) start = at;
      in_word = true;
      return;
    }
    // The word is handed over before the character can mark a new sentence. In "met Bob. Alice"
    // the dot first closes Bob as mid-sentence and only then makes Alice a sentence start.
    if (in_word) obs.word(s.substr(start, at - start));
    in_word = false;
    if (cuts_sentence(c)) obs.sentence_start = true;
  });
  // A text that ends in a word has no separator to trigger the call above.
  if (in_word) obs.word(s.substr(start));
  return std::move(obs.out);
}

Status record_token_case_observations(bool encrypted, db::Connection& conn, std::string_view text) {
  // Checked before the text is scanned, and reported as success, so callers need no special case.
  if (encrypted) return Status();
  const auto observations = token_case_observations(text);
  if (observations.empty()) return Status();
  // Every materialized record runs these two, so they come from the
  // statement cache rather than being parsed each time.
  KV_TRY(run_cached(conn, "SAVEPOINT token_case_stats"));
  Status written = record_all(conn, observations);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE. Its own
  // result is ignored so that the caller sees the error of the failed write.
  if (!written.ok()) {
    (void)conn.exec("ROLLBACK TO token_case_stats; RELEASE token_case_stats");
    return written;
  }
  return run_cached(conn, "RELEASE token_case_stats");
}

// The token is looked up as given, while the rows written here have lowercase keys, so the caller
// lowercases first.
std::optional<CaseStats> token_case_stats(db::Connection& conn, std::string_view token) {
  auto stmt = conn.prepare_cached(kSelectSql);
  if (!stmt.ok()) return std::nullopt;
  if (!stmt->bind_text(1, token).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return CaseStats{stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2)};
}

// The lookup captures the connection by reference and runs one query per call.
LexiconLookup lexicon_on(db::Connection& conn) {
  return [&conn](std::string_view token) { return token_case_stats(conn, token); };
}

}  // namespace korvane::graph
