// Conflict re-typing and what it learns about substitutes. See
// engine/conflicts/substitution.h.
//
// The lesson is read from the words the two memories do not share. Three
// cases teach something: both sides name members of one category (the pair
// is confirmed), one side names a member and the other offers exactly one
// plausible newcomer (it joins that category), and neither side is known but
// the same pair was re-typed before (a provisional category holds both).
// Every call logs "conflict_reclassify" with the differences, which is what
// the third case counts on later calls.

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strict_columns.h"
#include "base/text_case.h"
#include "base/types.h"
#include "base/unicode_text.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/conflicts/substitution.h"
#include "engine/engine.h"

namespace korvane {
namespace {

// A newcomer shorter than this (in UTF-8 bytes) is too ambiguous to learn.
constexpr std::size_t kMinCandidateBytes = 3;
// Given to newcomers and to both members of a provisional category. confirm_pair writes the same
// 1.0 as a literal in its SQL, so the two have to change together.
constexpr double kLearnedConfidence = 1.0;
// Also spelled out as a literal in the SQL of confirm_pair, which ranks this source against the
// stored one.
constexpr std::string_view kConfirmedSource = "user_confirmed";
// Marks a category built from a repeated pair of words, as opposed to one that already held a
// member.
constexpr std::string_view kProvisionalStatus = "provisional";
// Begins the name of such a category; the two words follow, joined by an underscore.
constexpr std::string_view kLearnedCategoryPrefix = "learned_";

// Words too common to stand for a substitute. They are compared with tokens from word_set, which
// are lowercase, so an entry with a capital would never match. Repeated entries do no harm because
// the lookup goes through a set.
constexpr std::string_view kStopWords[] = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
    "do", "does", "did", "will", "would", "could", "should", "may", "might", "shall", "can",
    "must", "need", "i", "me", "my", "we", "our", "you", "your", "he", "she", "it", "they",
    "them", "their", "his", "her", "its", "this", "that", "these", "those", "who", "what",
    "which", "where", "when", "how", "why", "and", "or", "but", "if", "then", "else", "so",
    "yet", "nor", "not", "no", "yes", "all", "any", "some", "every", "each", "in", "on", "at",
    "to", "for", "of", "with", "by", "from", "up", "about", "into", "over", "after", "before",
    "between", "under", "again", "further", "more", "most", "other", "such", "than", "too",
    "very", "just", "also", "now", "here", "there", "out", "only", "own", "same", "both", "few",
    "many", "much", "well", "back", "even", "still", "way", "new", "old", "one", "two", "first",
    "last", "long", "great", "little", "right", "big", "high", "low", "small", "large", "next",
    "early", "late", "use", "uses", "used", "using", "like", "make", "made", "get", "got",
    "take", "took", "come", "came", "go", "went", "see", "saw", "know", "knew", "think",
    "thought", "want", "give", "gave", "tell", "told", "work", "works", "call", "try", "ask",
    "put", "keep", "let", "begin", "seem", "help", "show", "hear", "play", "run", "move", "live",
    "believe", "bring", "happen", "write", "provide", "sit", "stand", "lose", "pay", "meet",
    "include", "continue", "set", "learn", "change", "lead", "understand", "watch", "follow",
    "stop", "create", "speak", "read", "add", "spend", "grow", "open", "walk", "win", "offer",
    "remember", "love", "consider", "appear", "buy", "wait", "serve", "die", "send", "expect",
    "build", "stay", "fall", "cut", "reach", "remain", "suggest", "raise", "pass", "sell",
    "require", "report", "decide", "pull", "develop", "always", "never", "sometimes", "often",
    "usually", "really", "actually", "probably", "already", "quite", "rather", "pretty",
    "solves", "solved", "solving", "started", "starting", "finished", "finishing", "before",
    "after", "during", "while", "until", "since",
};

// A differing word that already belongs to a category. The id drives the database writes, while
// the name is what the result and the log entry report.
struct KnownToken {
  std::string token;
  std::string category_id;
  std::string category_name;
};

// Words of the first list that the second lacks. std::set_difference needs both inputs sorted,
// which word_set guarantees. For {desk, oak} against {desk, elm} it gives {oak}.
std::vector<std::string> difference(const std::vector<std::string>& from,
                                    const std::vector<std::string>& other) {
  std::vector<std::string> out;
  std::set_difference(from.begin(), from.end(), other.begin(), other.end(),
                      std::back_inserter(out));
  return out;
}

// Looks up each differing word and keeps the order of the difference. reclassify_conflict calls it
// for both sides before anything is learned, so a word added during the call does not count as
// known in that call.
std::vector<KnownToken> known_tokens(KorvaneDB& db, const std::vector<std::string>& diff) {
  std::vector<KnownToken> out;
  for (const std::string& t : diff) {
    if (auto category = find_member_category(db, t)) {
      out.push_back({t, std::move(category->first), std::move(category->second)});
    }
  }
  return out;
}

// The length is in bytes, not letters: "ox" has 2 and is refused, while a two-letter word of
// two-byte letters has 4 and passes. The stop list then removes longer everyday words.
bool candidate_shape(const std::string& token) {
  return token.size() >= kMinCandidateBytes && !is_reclassify_stop_word(token);
}

// The learning of one call, in order.
class Lesson {
 public:
  // Lets a later step leave alone a word that this call has already confirmed or added.
  bool learned(const std::string& token) const { return tokens_.contains(token); }
  // is_new is false for a word that was already a member, so the result tells a confirmation from
  // an addition.
  void add(const std::string& token, const std::string& category, bool is_new) {
    tokens_.insert(token);
    members_.push_back({token, category, is_new});
  }
  // Mutable so that reclassify_conflict can move the list out once learning is over.
  std::vector<LearnedMember>& members() { return members_; }

 private:
  // The set answers learned() quickly; the vector beside it keeps the order in which words were
  // learned, which is the order reported.
  std::set<std::string> tokens_;
  std::vector<LearnedMember> members_;
};

// Both tokens are members of one category: raise both to full confidence
// and promote a suggested source to a confirmed one.
Status confirm_pair(KorvaneDB& db, const KnownToken& a, const KnownToken& b,
                    const LearningStamp& stamp) {
  // Built once and passed as the same text on each call. The source changes just where the
  // confirmed rank is greater than the stored one, so a source of equal or higher rank keeps its
  // name, though its confidence is still raised.
  static const std::string sql =
      "UPDATE substitution_members SET confidence = 1.0, source = CASE WHEN ?1 > " +
      std::string(kSourceRankSql) +
      " THEN 'user_confirmed' ELSE source END, updated_at = ?2 WHERE category_id = ?3 AND "
      "(token_normalized = ?4 OR token_normalized = ?5)";
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(sql));
  KV_TRY(s.bind_int64(1, source_rank(kConfirmedSource)));
  KV_TRY(s.bind_double(2, stamp.now));
  KV_TRY(s.bind_text(3, a.category_id));
  KV_TRY(s.bind_text(4, a.token));
  KV_TRY(s.bind_text(5, b.token));
  return s.run();
}

// One side's known tokens each take a single unknown newcomer from the
// other side's difference.
Status learn_newcomers(KorvaneDB& db, const std::vector<KnownToken>& known,
                       const std::vector<std::string>& other_diff, const LearningStamp& stamp,
                       Lesson& lesson) {
  // With "teal" known on one side and "ochre" the sole unknown candidate on the other, ochre joins
  // teal's category. With "ochre" and "umber" both unknown, nothing shows which one replaced teal,
  // and neither is learned.
  for (const KnownToken& k : known) {
    // A word already confirmed against a partner has its substitute, so it does not look for
    // another.
    if (lesson.learned(k.token)) continue;
    const std::string* only = nullptr;
    std::size_t count = 0;
    for (const std::string& c : other_diff) {
      // The lookup runs against the current tables, so a newcomer added for one known word is no
      // longer unknown for the next. Words of any other category are ruled out as well.
      if (!candidate_shape(c) || lesson.learned(c) || find_member_category(db, c)) continue;
      only = &c;
      // A second candidate already settles that the choice is ambiguous, so the remaining lookups
      // are skipped.
      if (++count > 1) break;
    }
    if (count != 1) continue;
    KV_ASSIGN_OR_RETURN(bool inserted,
                        add_member_to_category(db, k.category_id, *only, *only, kLearnedConfidence,
                                               kConfirmedSource, stamp));
    // Recorded even if the insert reported no new row; the flag carries that difference.
    lesson.add(*only, k.category_name, inserted);
  }
  return ok_status();
}

// Drops the words that could not be learned, so that learn_provisional counts plausible candidates
// and not filler such as "the".
std::vector<std::string> shaped(const std::vector<std::string>& diff) {
  std::vector<std::string> out;
  for (const std::string& t : diff) {
    if (candidate_shape(t)) out.push_back(t);
  }
  return out;
}

// Neither side known: a pair re-typed before becomes a provisional category.
Result<std::optional<std::string>> learn_provisional(KorvaneDB& db,
                                                     const std::vector<std::string>& diff_a,
                                                     const std::vector<std::string>& diff_b,
                                                     const LearningStamp& stamp, Lesson& lesson) {
  const std::vector<std::string> a = shaped(diff_a);
  const std::vector<std::string> b = shaped(diff_b);
  // Exactly one candidate per side is required, since with two or more there is no telling which
  // words were swapped.
  if (a.size() != 1 || b.size() != 1) return std::optional<std::string>();
  // The current call is logged at the end of reclassify_conflict and so is not in this count. The
  // first re-typing of oak/elm finds 0 and learns nothing; the second finds 1 and goes on.
  if (count_reclassify_pair_occurrences(db, a[0], b[0]) < 1) return std::optional<std::string>();
  // Side A's word comes first: oak against elm gives "learned_oak_elm".
  const std::string name = std::string(kLearnedCategoryPrefix) + a[0] + "_" + b[0];
  KV_ASSIGN_OR_RETURN(auto category,
                      ensure_substitution_category(db, name, kProvisionalStatus, stamp));
  KV_ASSIGN_OR_RETURN(bool a_new, add_member_to_category(db, category.first, a[0], a[0],
                                                         kLearnedConfidence, kConfirmedSource,
                                                         stamp));
  KV_ASSIGN_OR_RETURN(bool b_new, add_member_to_category(db, category.first, b[0], b[0],
                                                         kLearnedConfidence, kConfirmedSource,
                                                         stamp));
  lesson.add(a[0], name, a_new);
  lesson.add(b[0], name, b_new);
  // The second field is the created flag. When the category already existed, both words are still
  // recorded in the lesson but no created name is reported.
  return category.second ? std::optional<std::string>(name) : std::optional<std::string>();
}

// A memory that is not found reads as empty text rather than an error. Its word set is then empty,
// so the other side's difference is its whole word set and no pair or newcomer can be found.
Result<std::string> memory_text(KorvaneDB& db, const std::string& rid) {
  KV_ASSIGN_OR_RETURN(std::optional<Memory> m, db.get_untracked(rid));
  return m ? std::move(m->text) : std::string();
}

}  // namespace

// Splits at Unicode whitespace, trims punctuation from the ends of each piece and lowercases the
// rest. "Oak, (oak) Desk" becomes {desk, oak}. Punctuation inside a word stays, and a piece made
// up of punctuation alone vanishes.
std::vector<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  std::size_t piece = 0;
  // Handles the bytes from piece up to end. Two whitespace characters in a row, or one at the
  // start, give an empty range, which is skipped.
  const auto take = [&](std::size_t end) {
    if (end > piece) {
      std::string_view core = trim_non_alphanumeric(text.substr(piece, end - piece));
      if (!core.empty()) {
        std::string lower = lowercase_full(core);
        if (!lower.empty()) words.insert(std::move(lower));
      }
    }
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decode_at(text, pos);
    if (is_unicode_whitespace(cp.value)) {
      take(pos);
      // The next piece starts after the whole whitespace character, which may be several bytes
      // long.
      piece = cp.end;
    }
    pos = cp.end;
  }
  // Text that does not end in whitespace still has its last word pending here.
  take(text.size());
  // Copying from the std::set yields sorted, unique words, the precondition of difference().
  return {words.begin(), words.end()};
}

// The set is built on first use and its views point at string literals, so they stay valid for the
// whole run. The match is exact, so the token must already be lowercase.
bool is_reclassify_stop_word(std::string_view token) {
  static const std::unordered_set<std::string_view> words(std::begin(kStopWords),
                                                          std::end(kStopWords));
  return words.contains(token);
}

// Counts log entries, not single mentions: an entry adds at most 1 however often the words occur
// in it. The caller needs to know just whether the result reaches 1.
std::int64_t count_reclassify_pair_occurrences(KorvaneDB& db, std::string_view a,
                                               std::string_view b) {
  // On an encrypted store the log's payloads are sealed and nothing counts:
  // a provisional category would write two words of sealed memory texts
  // into the clear category tables.
  if (db.is_encrypted()) return 0;
  ConnGuard guard = db.conn();
  auto s = guard->prepare_cached(
      "SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify'");
  // A failed query counts as no earlier re-typing, so the caller learns nothing instead of failing
  // the whole re-typing.
  if (!s.ok()) return 0;
  std::int64_t count = 0;
  std::size_t unreadable = 0;
  for (;;) {
    auto row = s->step();
    // The end of the rows and a read error both stop the loop here, and the count so far is
    // returned.
    if (!row.ok() || !*row) break;
    // The text view is taken just for a text column. Any other type, like a payload that does not
    // open as an object, goes into the unreadable total.
    std::optional<nlohmann::json> payload =
        s->column_type(0) == db::ColumnType::kText ? open_oplog_object(db, s->column_text_view(0))
                                                   : std::nullopt;
    if (!payload) {
      ++unreadable;
      continue;
    }
    bool has_a = false, has_b = false;
    // Both lists are searched for both words, so an entry with elm in diff_a and oak in diff_b
    // matches a later call with the sides swapped. The lists hold full differences, so an earlier
    // entry counts even if other words differed too.
    for (const char* key : {"diff_a", "diff_b"}) {
      auto it = payload->find(key);
      if (it == payload->end() || !it->is_array()) continue;
      for (const nlohmann::json& t : *it) {
        if (!t.is_string()) continue;
        const std::string& token = t.get_ref<const std::string&>();
        has_a = has_a || token == a;
        has_b = has_b || token == b;
      }
    }
    if (has_a && has_b) ++count;
  }
  // One warning with the total, rather than one for each bad entry.
  if (unreadable > 0) {
    KV_LOG(kWarn, kConflictEngineTarget, "re-typing entries skipped: payload unreadable",
           {"entries", unreadable});
  }
  return count;
}

// Learning comes first, then the conflict row is updated, then the log entry is written. The new
// type does not influence what is learned; that depends on the two texts, the known categories and
// the log.
Result<ReclassifyResult> reclassify_conflict(KorvaneDB& db, std::string_view conflict_id,
                                             std::string_view new_type) {
  KV_ASSIGN_OR_RETURN(std::optional<Conflict> conflict, get_conflict(db, conflict_id));
  // An unknown id stops here, before anything has been written.
  if (!conflict) return Error::not_found("conflict: " + std::string(conflict_id));
  ReclassifyResult result;
  result.conflict_id = std::string(conflict_id);
  result.old_type = conflict->conflict_type;
  result.new_type = std::string(new_type);
  KV_ASSIGN_OR_RETURN(std::string text_a, memory_text(db, conflict->memory_a));
  KV_ASSIGN_OR_RETURN(std::string text_b, memory_text(db, conflict->memory_b));
  const std::vector<std::string> words_a = word_set(text_a);
  const std::vector<std::string> words_b = word_set(text_b);
  // Sorted differences make the choice among known tokens repeatable.
  const std::vector<std::string> diff_a = difference(words_a, words_b);
  const std::vector<std::string> diff_b = difference(words_b, words_a);
  // One stamp is shared by all the learning of this call, so its rows carry the same time.
  KV_ASSIGN_OR_RETURN(const LearningStamp stamp, learning_stamp(db));
  const std::vector<KnownToken> known_a = known_tokens(db, diff_a);
  const std::vector<KnownToken> known_b = known_tokens(db, diff_b);
  Lesson lesson;
  // Compares each known word of one side with each of the other. A word may match several partners
  // and be confirmed with each, but it enters the lesson once, with is_new false because it was
  // already a member.
  for (const KnownToken& a : known_a) {
    for (const KnownToken& b : known_b) {
      if (a.category_id != b.category_id) continue;
      KV_TRY(confirm_pair(db, a, b, stamp));
      if (!lesson.learned(a.token)) lesson.add(a.token, a.category_name, false);
      if (!lesson.learned(b.token)) lesson.add(b.token, b.category_name, false);
    }
  }
  // Runs after the confirmations so that confirmed words are skipped. It is done in both
  // directions because the known word may be on either side.
  KV_TRY(learn_newcomers(db, known_a, diff_b, stamp, lesson));
  KV_TRY(learn_newcomers(db, known_b, diff_a, stamp, lesson));
  // A known word on either side rules out a provisional category, even if the steps above learned
  // nothing from it.
  if (known_a.empty() && known_b.empty()) {
    KV_ASSIGN_OR_RETURN(result.category_created,
                        learn_provisional(db, diff_a, diff_b, stamp, lesson));
  }
  result.learned_members = std::move(lesson.members());
  {
    // The block ends the guard's life before log_op is called on the same database.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached(
            "UPDATE conflicts SET conflict_type = ?1, priority = ?2 WHERE conflict_id = ?3"));
    KV_TRY(s.bind_text(1, new_type));
    // The priority is derived from the new type and written in the same statement, so the two
    // columns cannot disagree. Other columns of the conflict are left as they are.
    KV_TRY(s.bind_text(2, priority_of_type(new_type)));
    KV_TRY(s.bind_text(3, conflict_id));
    KV_TRY(s.run());
  }
  nlohmann::json learned = nlohmann::json::array();
  // Reads from the result, because the lesson's own list has been moved out.
  for (const LearnedMember& m : result.learned_members) {
    learned.push_back({{"category", m.category_name}, {"is_new", m.is_new}, {"token", m.token}});
  }
  // diff_a and diff_b are the keys that count_reclassify_pair_occurrences looks up, so renaming
  // them would stop repeated pairs from being recognised. They hold the full differences, stop
  // words included.
  const nlohmann::json payload = {
      {"category_created", result.category_created ? nlohmann::json(*result.category_created)
                                                   : nlohmann::json(nullptr)},
      {"conflict_id", result.conflict_id},
      {"diff_a", diff_a},
      {"diff_b", diff_b},
      {"learned_members", std::move(learned)},
      {"new_type", result.new_type},
      {"old_type", result.old_type}};
  // Logged even when nothing was learned: that first entry is what allows a repeat of the same
  // pair to form a category.
  KV_TRY(db.log_op("conflict_reclassify", result.conflict_id, payload, std::nullopt));
  return result;
}

}  // namespace korvane
