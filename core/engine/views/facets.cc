// Standing instructions: the version-1 detector ("Always answer in metric
// units."), the extraction pass that writes each new directive of a
// namespace's user turns as a synthesis of axis "standing_instruction", and
// facet recall, which reads them back once each in first-mention order.
//
// The pass takes only active records: a consolidated turn can no longer be a
// synthesis source (the write refuses it), so scanning it would only end the
// pass with that refusal. On an encrypted store the turn texts are opened
// before detection, and the directive inside the logical key is replaced by
// its digest, so no directive text is stored unsealed.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>

#include "base/digest.h"
#include "base/encryption.h"
#include "base/hex.h"
#include "base/strict_columns.h"
#include "base/text_case.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/views/read_snapshot.h"
#include "engine/consolidation/consolidate.h"
#include "engine/sessions/links.h"
#include "engine/views/views.h"

namespace korvane {
namespace facets {
namespace {

constexpr std::string_view kAlways = "always";
constexpr std::string_view kUserSource = "user";
// record_synthesis accepts only "atomic" and "rollup", so another value here would make the write
// fail.
constexpr std::string_view kGranularity = "atomic";

// Words that make "Always <word> ..." a title or a fragment, not a directive.
constexpr std::array<std::string_view, 24> kFunctionWords = {
    "a",   "an",  "as",  "at",  "be",  "by",   "in",   "is",   "my",   "of",   "on",    "or",
    "to",  "and", "are", "but", "for", "the",  "was",  "been", "from", "were", "with", "being"};

// The whitespace-separated words of `text`.
std::vector<std::string_view> split_words(std::string_view text) {
  // The returned views point into `text`, which must outlive them.
  std::vector<std::string_view> words;
  // `start` is npos between words and the byte offset of the word's first character inside one.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // Decodes whole code points, so a multi-byte Unicode space separates words as an ASCII one
    // does, and the cuts fall on character boundaries.
    const CodePoint cp = decode_at(text, pos);
    if (is_unicode_whitespace(cp.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, cp.start - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = cp.start;
    }
    pos = cp.end;
  }
  // A last word with no whitespace after it is still open when the loop ends.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// A negative value is not a code point, so it is turned away before ICU is asked.
bool is_alphabetic(std::int32_t cp) { return cp >= 0 && u_isUAlphabetic(cp); }
bool is_lowercase(std::int32_t cp) { return cp >= 0 && u_islower(cp); }

// The length test comes first, so a word of another length is rejected without building its
// lowercase copy.
bool is_always(std::string_view word) {
  return word.size() == kAlways.size() && ascii_lowercase(word) == kAlways;
}

}  // namespace

Detection detect_standing_instruction_v1(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {std::nullopt, kRefuseEmptyTurn};
  const std::vector<std::string_view> words = split_words(trimmed);
  // Punctuation around the word is ignored, so "Always," counts as well. The empty check above has
  // to come first, because an empty text has no words[0].
  if (!is_always(trim_non_alphanumeric(words[0]))) return {std::nullopt, kRefuseNonDirective};
  // Looks at the turn's very first character, which the word test above trimmed away if it was
  // punctuation. A turn that opens with a quotation mark before "Always" passes that test and is
  // refused here.
  if (!is_alphabetic(decode_at(trimmed, 0).value)) return {std::nullopt, kRefuseEmbedded};
  if (words.size() < 2) return {std::nullopt, kRefuseEmptyDirective};
  const std::string_view second = trim_non_alphanumeric(words[1]);
  // The second word is empty when it was punctuation only, as in "Always - answer"; this test must
  // precede the decoding of its first character.
  if (second.empty() || !is_lowercase(decode_at(second, 0).value) ||
      std::find(kFunctionWords.begin(), kFunctionWords.end(), ascii_lowercase(second)) !=
          kFunctionWords.end()) {
    return {std::nullopt, kRefuseTitleForm};
  }
  // The directive is the whole trimmed turn, with its own case and punctuation, and not just its
  // first sentence.
  return {std::string(trimmed), {}};
}

// Joins the words with single spaces and lowercases them, so "Always  Answer briefly" becomes
// "always answer briefly". Punctuation stays, so texts that differ in a final full stop remain
// different. Stored keys are built from this form: a change to it makes the next extraction pass
// miss them and write those directives again.
std::string normalize_directive(std::string_view directive) {
  std::string joined;
  for (std::string_view w : split_words(directive)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  return lowercase_full(joined);
}

// The source rid is part of the key, so the same words in two turns give two keys and two
// syntheses, which dedupe_facets later folds into one. A new detector version also makes new keys.
std::string logical_key(std::string_view source_rid, std::string_view normalized) {
  return std::string(kDetectorVersion) + ":" + std::string(source_rid) + ":" +
         std::string(normalized);
}

}  // namespace facets

namespace {

using nlohmann::json;

struct ScannedTurn {
  std::string rid;
  std::string text;
  std::string source;
};

// The namespace's active plain records, oldest first, texts opened.
Result<std::vector<ScannedTurn>> read_turns(KorvaneDB& db, std::string_view ns) {
  std::vector<ScannedTurn> turns;
  {
    // This scope gives the read connection back before the texts are decrypted.
    ConnGuard guard = db.read_conn();
    // The NULL axis condition keeps syntheses out, so the pass does not take its own output for a
    // turn.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT rid, text, source, created_at FROM memories WHERE "
                              "namespace = ?1 AND synthesis_axis IS NULL AND "
                              "consolidation_status = 'active' ORDER BY created_at ASC"));
    KV_TRY(st.bind_text(1, ns));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ScannedTurn t;
      KV_ASSIGN_OR_RETURN(t.rid, db::strict_text(st, 0));
      KV_ASSIGN_OR_RETURN(t.text, db::strict_text(st, 1));
      KV_ASSIGN_OR_RETURN(t.source, db::strict_text(st, 2));
      // Used for the ordering and not returned, but its type is still checked.
      KV_TRY(db::strict_f64(st, 3));
      turns.push_back(std::move(t));
    }
  }
  if (const EncryptionProvider* enc = db.encryption()) {
    for (ScannedTurn& t : turns) {
      // One text that cannot be decrypted ends the read with that error, before the pass has
      // written anything.
      KV_ASSIGN_OR_RETURN(t.text, enc->decrypt_string(t.text));
    }
  }
  return turns;
}

// There is no condition on status or state, so a directive whose synthesis is no longer active
// still counts as known and is not written a second time.
Result<std::unordered_set<std::string>> read_known_keys(KorvaneDB& db, std::string_view ns) {
  std::unordered_set<std::string> keys;
  ConnGuard guard = db.read_conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("SELECT synthesis_logical_key FROM memories WHERE "
                                            "namespace = ?1 AND synthesis_axis = ?2 AND "
                                            "synthesis_logical_key IS NOT NULL"));
  KV_TRY(st.bind_text(1, ns));
  KV_TRY(st.bind_text(2, kStandingAxis));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string key, db::strict_text(st, 0));
    keys.insert(std::move(key));
  }
  return keys;
}

// The key's directive part: the normalised text, or its digest where texts
// are sealed.
std::string key_directive(const KorvaneDB& db, const std::string& normalized) {
  if (!db.is_encrypted()) return normalized;
  // The digest depends on the normalised text alone, so a later pass over the same turn arrives at
  // the same key and recognises it.
  const Digest32 d = blake3_256(normalized);
  return hex_lower(ByteView(d.data(), d.size()));
}

const json& standing_metadata() {
  static const json meta = {{"facet_type", kStandingAxis},
                            {"detector_version", kDetectorVersion},
                            {"source_actor", "user"}};
  return meta;
}

}  // namespace

json FacetExtractionAudit::to_json() const {
  return json{{"user_turns_scanned", user_turns_scanned},
                      {"candidates", candidates},
                      {"accepted", accepted},
                      {"rejected_unverified_provenance", rejected_unverified_provenance},
                      {"rejected_non_directive", rejected_non_directive},
                      {"duplicate_candidates", duplicate_candidates},
                      {"would_write", would_write},
                      {"written_rids", written_rids},
                      {"detector_version", detector_version},
                      {"namespace", namespace_},
                      {"dry_run", dry_run}};
}

// A facet whose sources name no turn gets an explicit null, so the field is present in each entry.
json FacetRecall::to_json() const {
  json list = json::array();
  for (const FacetHit& h : facets) {
    list.push_back(json{
        {"rid", h.rid},
        {"text", h.text},
        {"first_mention_at", h.first_mention_at},
        {"first_mention_turn",
         h.first_mention_turn ? json(*h.first_mention_turn) : json()},
        {"created_at", h.created_at},
        {"source_rids", h.source_rids}});
  }
  return json{{"facets", std::move(list)}, {"omitted", omitted}};
}

// Each accepted directive is written by its own call, so an error midway returns without the audit
// but leaves the earlier syntheses stored. A repeated pass finds their keys and goes on with the
// rest.
Result<FacetExtractionAudit> KorvaneDB::extract_standing_instructions(std::string_view ns,
                                                                      bool dry_run) {
  FacetExtractionAudit audit;
  audit.namespace_ = std::string(ns);
  audit.dry_run = dry_run;
  // Turns and keys are both read in full before the first write, so no read connection from them
  // is held while record_synthesis works.
  KV_ASSIGN_OR_RETURN(std::vector<ScannedTurn> turns, read_turns(*this, ns));
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> keys, read_known_keys(*this, ns));
  for (const ScannedTurn& t : turns) {
    // Counted before the source check, so records from other sources are included.
    ++audit.user_turns_scanned;
    const facets::Detection found = facets::detect_standing_instruction_v1(t.text);
    // Detection has already run, so a directive from another source can be counted as rejected for
    // its provenance, while ordinary text from such a source is passed over uncounted.
    if (t.source != facets::kUserSource) {
      if (found.directive) ++audit.rejected_unverified_provenance;
      continue;
    }
    if (!found.directive) {
      ++audit.rejected_non_directive;
      continue;
    }
    ++audit.candidates;
    const std::string key = facets::logical_key(
        t.rid, key_directive(*this, facets::normalize_directive(*found.directive)));
    // One call both tests the key and reserves it. Because the key carries the turn's rid, two
    // turns with the same words both pass, and a hit points to a synthesis stored by an earlier
    // pass.
    if (!keys.insert(key).second) {
      ++audit.duplicate_candidates;
      continue;
    }
    ++audit.accepted;
    // A dry run goes through the same checks and stops just before the write, so its counts up to
    // here match those of a real run over the same store.
    if (dry_run) {
      ++audit.would_write;
      continue;
    }
    // The turn is the one direct source, and with no embedding given the write path embeds the
    // text. The stored text is the directive as the user wrote it; only the key uses the
    // normalised form.
    KV_ASSIGN_OR_RETURN(json report,
                        consolidate::record_synthesis(*this, {t.rid}, *found.directive,
                                                      std::nullopt, kStandingAxis,
                                                      facets::kGranularity, standing_metadata(),
                                                      key));
    ++audit.would_write;
    const json* rid = nullptr;
    if (auto it = report.find("consolidated_rid"); it != report.end() && it->is_string()) {
      rid = &*it;
    } else if (auto r = report.find("rid"); r != report.end() && r->is_string()) {
      rid = &*r;
    }
    if (rid) audit.written_rids.push_back(rid->get<std::string>());
  }
  return audit;
}

namespace {

struct FacetRow {
  std::string rid;
  std::string text;
  double created_at = 0.0;
  double first_mention_at = 0.0;
};

// Driven from the dependency table (CROSS JOIN fixes the order): it holds only
// syntheses' evidence, while no index narrows `memories` to one axis.
Result<std::vector<FacetRow>> read_facet_rows(db::Connection& conn, std::string_view ns,
                                              const EncryptionProvider* enc,
                                              bool hide_superseded) {
  // A superseded instruction is one recall no longer serves: listing it
  // beside its successor would hand the host both of two contradicting
  // rules. It drops before the dedupe, so a same-text instruction that
  // still stands can take its place.
  static const std::string head =
      "SELECT m.rid, m.text, m.created_at, MIN(src.created_at) AS first_mention_at FROM "
      "synthesis_dependencies d CROSS JOIN memories m ON d.synthesis_rid = m.rid JOIN "
      "memories src ON src.rid = d.source_rid WHERE m.namespace = ?1 AND m.synthesis_axis = ?2 AND "
      "m.synthesis_state = 'verified' AND m.consolidation_status = 'active'";
  // The sums run per synthesis. The first drops it if a direct source is not the user's, the
  // second demands at least one direct source. Inherited sources affect neither: one direct user
  // turn plus one inherited record of another source gives 0 and 1, and the row stays.
  static const std::string tail =
      " GROUP BY m.rid, m.text, m.created_at HAVING SUM(CASE WHEN d.is_direct = 1 AND src.source "
      "!= 'user' THEN 1 ELSE 0 END) = 0 AND SUM(CASE WHEN d.is_direct = 1 THEN 1 ELSE 0 END) > 0 "
      "ORDER BY first_mention_at ASC, m.rid ASC";
  static const std::string all_sql = head + tail;
  // The extra condition belongs to the WHERE clause, so it has to go between the head and the
  // GROUP BY that opens the tail.
  static const std::string standing_sql = head + std::string(kNotSupersededSql) + tail;
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached(hide_superseded ? standing_sql : all_sql));
  KV_TRY(st.bind_text(1, ns));
  KV_TRY(st.bind_text(2, kStandingAxis));
  std::vector<FacetRow> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    FacetRow f;
    KV_ASSIGN_OR_RETURN(f.rid, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(f.text, db::strict_text(st, 1));
    KV_ASSIGN_OR_RETURN(f.created_at, db::strict_f64(st, 2));
    KV_ASSIGN_OR_RETURN(f.first_mention_at, db::strict_f64(st, 3));
    // Must happen here, since dedupe_facets compares the plain texts.
    if (enc) {
      KV_ASSIGN_OR_RETURN(f.text, enc->decrypt_string(f.text));
    }
    rows.push_back(std::move(f));
  }
  return rows;
}

// One facet per normalised text: the earliest first mention wins.
std::vector<FacetRow> dedupe_facets(std::vector<FacetRow> rows) {
  std::vector<FacetRow> kept;
  std::unordered_map<std::string, std::size_t> at;
  for (FacetRow& r : rows) {
    // The map holds positions in `kept`. The size passed in is the position the new row will take,
    // as it is read before the push below.
    auto [it, fresh] = at.try_emplace(facets::normalize_directive(r.text), kept.size());
    if (fresh) {
      kept.push_back(std::move(r));
    } else if (r.first_mention_at < kept[it->second].first_mention_at) {
      kept[it->second] = std::move(r);
    }
  }
  // A replacement takes over the slot of the row it displaces, so the order is established again
  // here. Equal times fall back to the rid, which keeps the cut-off at `limit` repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const FacetRow& a, const FacetRow& b) {
    if (a.first_mention_at < b.first_mention_at) return true;
    if (b.first_mention_at < a.first_mention_at) return false;
    return a.rid < b.rid;
  });
  return kept;
}

// The direct sources' rids and the turn of the earliest one that names it.
Status fill_sources(db::Connection& conn, const EncryptionProvider* enc, FacetHit& hit) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT src.rid, src.metadata, src.created_at FROM "
                          "synthesis_dependencies d JOIN memories src ON src.rid = d.source_rid "
                          "WHERE d.synthesis_rid = ?1 AND d.is_direct = 1 ORDER BY src.rid"));
  KV_TRY(st.bind_text(1, hit.rid));
  std::optional<double> best_at;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(std::string metadata, db::strict_text(st, 1));
    KV_ASSIGN_OR_RETURN(const double at, db::strict_f64(st, 2));
    // Added before the metadata is looked at, so a source without a usable turn number is still
    // listed.
    hit.source_rids.push_back(std::move(rid));
    if (enc) {
      KV_ASSIGN_OR_RETURN(metadata, enc->decrypt_string(metadata));
    }
    // With exceptions switched off, bad JSON comes back as a discarded value and costs this source
    // its turn number, not the whole recall.
    const json parsed = json::parse(metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    auto turn = parsed.find("source_turn");
    if (turn == parsed.end() || !turn->is_number_integer()) continue;
    // The parser stores non-negative integers as unsigned, so the upper bound is tested there: a
    // value above INT64_MAX would not fit the signed field. Negative turns are skipped in the
    // other branch.
    if (turn->is_number_unsigned()) {
      if (turn->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    } else if (turn->get<std::int64_t>() < 0) {
      continue;
    }
    // Strictly earlier, so of two sources with the same time the one with the lower rid gives the
    // turn.
    if (!best_at || at < *best_at) {
      best_at = at;
      hit.first_mention_turn = turn->get<std::int64_t>();
    }
  }
  return ok_status();
}

}  // namespace

Result<FacetRecall> KorvaneDB::recall_facets(std::string_view ns, std::uint64_t limit) {
  // The read policy another handle set is followed here as recall follows
  // it; a failed catch-up leaves this read as stale as it was.
  (void)catch_up_with_other_writers();
  KV_ASSIGN_OR_RETURN(ReadSnapshot snap, ReadSnapshot::begin(*this));
  KV_ASSIGN_OR_RETURN(std::vector<FacetRow> rows,
                      read_facet_rows(snap.conn(), ns, encryption(), status_read_policy()));
  std::vector<FacetRow> kept = dedupe_facets(std::move(rows));
  FacetRecall out;
  // The minimum is taken in 64 bits before the cast, so a huge limit is simply cut to the list
  // size. With 5 facets and a limit of 3, 3 are shown and 2 omitted; a limit of 0 only reports the
  // count.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kept.size()));
  out.omitted = kept.size() - shown;
  for (std::size_t i = 0; i < shown; ++i) {
    FacetHit hit;
    hit.rid = std::move(kept[i].rid);
    hit.text = std::move(kept[i].text);
    hit.first_mention_at = kept[i].first_mention_at;
    hit.created_at = kept[i].created_at;
    // Runs one query for each facet shown, on the same snapshot as the list, so omitted facets
    // cost nothing and the sources match the rows read above.
    KV_TRY(fill_sources(snap.conn(), encryption(), hit));
    out.facets.push_back(std::move(hit));
  }
  return out;
}

}  // namespace korvane
