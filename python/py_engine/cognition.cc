// Cognition methods of KorvaneDB: the think pass with its checked
// configuration dictionary, the persisted triggers and their lifecycle
// moves, and the personality traits.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/unicode_text.h"
#include "engine/cognition/personality.h"
#include "engine/cognition/think.h"
#include "engine/cognition/triggers.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

using cognition::PersistedTrigger;
using cognition::ThinkConfig;
using cognition::Trigger;

// When `config` is omitted or None, the pass runs on the defaults that ThinkConfig gives its
// fields. An option missing from a given dict falls back to the same defaults, so this text need
// not repeat them.
const Signature kThink(
    "KorvaneDB", "think", {{"config", "None"}},
    "Run one cognition pass: detect and persist triggers, scan conflicts, consolidate, "
    "optionally mine patterns, refit the ranking weights and derive the personality. `config` "
    "is a dict of the pass's fourteen options; returns the persisted triggers, most urgent "
    "first, with the pass's counters.");
const Signature kGetPendingTriggers("KorvaneDB", "get_pending_triggers", {{"limit", "10"}},
                                    "Pending triggers, highest urgency first, at most `limit`.");
const Signature kGetTriggerHistory(
    "KorvaneDB", "get_trigger_history", {{"trigger_type", "None"}, {"limit", "50"}},
    "Stored triggers of every status (of `trigger_type` when given), newest first, at most "
    "`limit`.");
// Taken together, the four moves form one path: pending, delivered, acknowledged, acted on. Acting
// may skip the acknowledgement, and dismissing is open until the trigger has been acted on. A move
// from the wrong state is answered with False, not an exception: act_on_trigger on a trigger that
// is still pending changes nothing until deliver_trigger has run.
const Signature kDeliverTrigger(
    "KorvaneDB", "deliver_trigger", {{"trigger_id"}},
    "Mark a pending trigger delivered; False when it is not pending or unknown.");
const Signature kAcknowledgeTrigger("KorvaneDB", "acknowledge_trigger", {{"trigger_id"}},
                                    "Mark a delivered trigger acknowledged; False otherwise.");
const Signature kActOnTrigger(
    "KorvaneDB", "act_on_trigger", {{"trigger_id"}},
    "Mark a delivered or acknowledged trigger acted on; False otherwise.");
const Signature kDismissTrigger(
    "KorvaneDB", "dismiss_trigger", {{"trigger_id"}},
    "Dismiss a pending, delivered or acknowledged trigger; False otherwise.");
const Signature kGetPersonality("KorvaneDB", "get_personality", {},
                                "The stored personality traits, by name.");
const Signature kDerivePersonality(
    "KorvaneDB", "derive_personality", {},
    "Derive the personality traits from the store and blend them into the stored scores.");
const Signature kSetPersonalityTrait(
    "KorvaneDB", "set_personality_trait", {{"name"}, {"score"}},
    "Set one trait's score (clamped to [0, 1]); False for an unknown trait name.");

// The reading order of the think configuration keys, which is also the
// order of the list in the unknown-key message.
constexpr const char* kThinkKeys[] = {
    "importance_threshold", "decay_threshold",        "max_triggers",
    "run_consolidation",    "run_conflict_scan",      "run_pattern_mining",
    "min_active_memories",  "run_personality",        "consolidation_limit",
    "consolidation_time_window_days", "consolidation_sim_threshold", "extract_attribute_claims",
    "consolidation_min_cluster", "consolidation_require_entity_overlap",
};

// A key between double quotes, escaped so that any text reads unambiguously:
// every character Python would not print (controls, separators, invisible
// format characters) as its code point.
std::string quote_key(std::string_view key) {
  // For example, the four characters a, double quote, b, tab come out as "a\"b\t", outer quotes
  // included.
  std::string out = "\"";
  for (std::size_t i = 0; i < key.size();) {
    const CodePoint cp = decode_at(key, i);
    // Taking at least one byte per round guarantees that the loop ends, even if the decoder
    // reports an end that does not lie past `i`.
    i = std::max(cp.end, i + 1);
    const std::int32_t c = cp.value;
    // The backslash itself has to be escaped, or the escapes below would be ambiguous: a key
    // holding a backslash followed by the letter n gives \\n, while a real line break gives \n.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0 || !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c))) {
      // An invalid byte (none comes from a str) shows as that byte.
      const unsigned value = c < 0 ? static_cast<unsigned char>(key[cp.start]) : c;
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", value);
      out += buf;
    } else {
      // Printable text is copied as its original bytes, so accented letters and other multi-byte
      // characters stay readable.
      out.append(key.substr(cp.start, cp.end - cp.start));
    }
  }
  return out + "\"";
}

// Builds the list from the same table that check_think_keys compares against, so the message
// cannot name a key that the check would refuse.
std::string known_keys_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < std::size(kThinkKeys); ++i) {
    if (i) out += ", ";
    out += quote_key(kThinkKeys[i]);
  }
  return out + "]";
}

// Reads one key with the dict's own lookup; absent (or a failing lookup)
// keeps the default. False with the conversion error set.
template <typename T, typename Convert>
bool read_key(PyObject* dict, const char* key, T& field, Convert convert) {
  Ref value = dict_item(dict, key);  // swallows lookup errors
  if (!value) {
    // No exception may stay set when this returns true: the interpreter treats a result returned
    // with an error pending as a failure of its own.
    PyErr_Clear();
    return true;
  }
  return convert(value.get(), field);
}

// The chain stops at the first value that does not convert, so one exception is pending and it
// belongs to the earliest key in this order, not in the dict's order. `c` may then be partly
// filled and must be dropped. A new option needs an entry both here and in kThinkKeys: missing
// there, it is refused as unknown; missing here, it is accepted and has no effect.
bool read_think_config(PyObject* dict, ThinkConfig& c) {
  return read_key(dict, "importance_threshold", c.importance_threshold, to_f64) &&
         read_key(dict, "decay_threshold", c.decay_threshold, to_f64) &&
         read_key(dict, "max_triggers", c.max_triggers, to_u64) &&
         read_key(dict, "run_consolidation", c.run_consolidation, to_bool) &&
         read_key(dict, "run_conflict_scan", c.run_conflict_scan, to_bool) &&
         read_key(dict, "run_pattern_mining", c.run_pattern_mining, to_bool) &&
         read_key(dict, "min_active_memories", c.min_active_memories, to_i64) &&
         read_key(dict, "run_personality", c.run_personality, to_bool) &&
         read_key(dict, "consolidation_limit", c.consolidation_limit, to_u64) &&
         read_key(dict, "consolidation_time_window_days", c.consolidation_time_window_days,
                  to_f64) &&
         read_key(dict, "consolidation_sim_threshold", c.consolidation_sim_threshold, to_f64) &&
         read_key(dict, "extract_attribute_claims", c.extract_attribute_claims, to_bool) &&
         read_key(dict, "consolidation_min_cluster", c.consolidation_min_cluster, to_u64) &&
         read_key(dict, "consolidation_require_entity_overlap",
                  c.consolidation_require_entity_overlap, to_bool);
}

// Refuses the first key that is not one of the fourteen names.
bool check_think_keys(PyObject* dict) {
  // PyDict_Keys makes a new list, so the loop does not depend on the dict staying unchanged. The
  // items are borrowed from that list and live as long as `keys` does. They come in insertion
  // order, which decides which unknown key is reported.
  Ref keys(PyDict_Keys(dict));
  if (!keys) return false;
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string key;
    // A key that is not text fails here with the conversion error, before any comparison with the
    // known names.
    if (!to_string(PyList_GET_ITEM(keys.get(), i), key)) return false;
    bool known = false;
    for (const char* k : kThinkKeys) known = known || key == k;
    if (!known) {
      const std::string message = "think(): unknown config key " + quote_key(key) +
                                  "; known keys: " + known_keys_list();
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return false;
    }
  }
  return true;
}

// Unlike persisted_trigger_to_dict, this shape has no id, status or timestamps. A caller of
// think() who wants to move a trigger on takes its trigger_id from get_pending_triggers or
// get_trigger_history.
PyObject* trigger_to_dict(const Trigger& t) {
  return DictBuilder()
      .str("trigger_type", t.trigger_type)
      .str("reason", t.reason)
      .f64("urgency", t.urgency)
      .set("source_rids", from_string_vec(t.source_rids))
      .str("suggested_action", t.suggested_action)
      .json("context", t.context)
      .done();
}

// Only the creation time is a plain number; the delivery, acknowledgement, action and expiry times
// are optional, since a trigger need not have reached those points.
PyObject* persisted_trigger_to_dict(const PersistedTrigger& t) {
  return DictBuilder()
      .str("trigger_id", t.trigger_id)
      .str("trigger_type", t.trigger_type)
      .f64("urgency", t.urgency)
      .str("status", t.status)
      .str("reason", t.reason)
      .str("suggested_action", t.suggested_action)
      .set("source_rids", from_string_vec(t.source_rids))
      .json("context", t.context)
      .f64("created_at", t.created_at)
      .opt_f64("delivered_at", t.delivered_at)
      .opt_f64("acknowledged_at", t.acknowledged_at)
      .opt_f64("acted_at", t.acted_at)
      .opt_f64("expires_at", t.expires_at)
      .done();
}

PyObject* trait_to_dict(const personality::PersonalityTrait& t) {
  return DictBuilder()
      .str("trait_name", t.trait_name)
      .f64("score", t.score)
      .f64("confidence", t.confidence)
      .i64("sample_count", t.sample_count)
      .f64("updated_at", t.updated_at)
      .done();
}

// The traits form a list of dicts that each carry their trait_name, not a dict keyed by name. The
// profile has an updated_at of its own beside the one in each trait.
PyObject* profile_to_dict(const personality::PersonalityProfile& p) {
  return DictBuilder()
      .set("traits", to_py_list(p.traits, trait_to_dict))
      .f64("updated_at", p.updated_at)
      .done();
}

PyObject* py_think(PyKorvaneDB* self, const Args& args) {
  PyObject* dict = nullptr;
  // `dict` stays null when there is no configuration to read, and the lambda tests for that. The
  // lambda spells out its return type because `return nullptr` and a returned PyObject* would
  // otherwise deduce different types.
  return with_engine(self, args.get_dict("config", dict, /*allow_none=*/true),
                     [&](KorvaneDB* db) -> PyObject* {
    ThinkConfig config;
    // Everything is checked before the pass starts, so a refused configuration leaves the store
    // untouched. Values are read before names are checked: a dict with both an unconvertible value
    // and an unknown key raises the conversion error.
    if (dict && (!read_think_config(dict, config) || !check_think_keys(dict))) return nullptr;
    // Other Python threads can run during the pass, so this lambda must not touch Python objects.
    // It uses only the engine and `config`, which already holds plain C++ values; errors and
    // results are turned into Python objects afterwards.
    auto result =
        without_interpreter_lock(self->borrow, [&] { return cognition::think(*db, config); });
    if (!result.ok()) return raise_error(result.error());
    return DictBuilder()
        .set("triggers", to_py_list(result->triggers, trigger_to_dict))
        .u64("consolidation_count", result->consolidation_count)
        .u64("conflicts_found", result->conflicts_found)
        .u64("patterns_new", result->patterns_new)
        .u64("patterns_updated", result->patterns_updated)
        .u64("expired_triggers", result->expired_triggers)
        .boolean("personality_updated", result->personality_updated)
        .u64("duration_ms", result->duration_ms)
        .done();
  });
}

PyObject* py_get_pending_triggers(PyKorvaneDB* self, const Args& args) {
  std::uint64_t limit = 0;
  // The lambda captures `limit` by reference, which matters: the conversion is an argument of the
  // same call, and a copy could be taken before it has stored the value.
  return with_engine(self, args.get("limit", limit), [&](KorvaneDB* db) -> PyObject* {
    auto found = cognition::get_pending_triggers(*db, limit);
    if (!found.ok()) return raise_error(found.error());
    return to_py_list(*found, persisted_trigger_to_dict);
  });
}

PyObject* py_get_trigger_history(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> type;
  std::uint64_t limit = 0;
  // The second conversion is skipped once the first has failed, so its exception is not
  // overwritten. An unset `type` means every type, which is different from an empty text.
  const bool converted = args.get("trigger_type", type) && args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto found = cognition::get_trigger_history(*db, type, limit);
    if (!found.ok()) return raise_error(found.error());
    return to_py_list(*found, persisted_trigger_to_dict);
  });
}

// The four lifecycle moves share one shape: `Op` moves the trigger.
template <Result<bool> (*Op)(KorvaneDB&, std::string_view)>
PyObject* move_trigger(PyKorvaneDB* self, const Args& args) {
  // `Op` is a template argument, not a runtime one, so each instance is a separate function with
  // the plain handler signature that the method table expects.
  std::string id;
  return with_engine(self, args.get("trigger_id", id), [&](KorvaneDB* db) -> PyObject* {
    auto moved = Op(*db, id);
    if (!moved.ok()) return raise_error(moved.error());
    // Two outcomes are kept apart: a failed call has raised above, while a call that worked but
    // found nothing to move returns False.
    return PyBool_FromLong(*moved);
  });
}

// Both personality reads return the profile; `Op` reads or derives it.
template <Result<personality::PersonalityProfile> (*Op)(KorvaneDB&)>
PyObject* personality_profile(PyKorvaneDB* self, const Args&) {
  // No arguments are converted, so there is no flag to pass. The same path serves
  // derive_personality, which also writes to the store, so this is not a read-only helper.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto profile = Op(*db);
    if (!profile.ok()) return raise_error(profile.error());
    return profile_to_dict(*profile);
  });
}

PyObject* py_set_personality_trait(PyKorvaneDB* self, const Args& args) {
  std::string name;
  double score = 0;
  const bool converted = args.get("name", name) && args.get("score", score);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The score is passed on as given; the clamping that the signature promises is left to the
    // engine.
    auto set = personality::set_personality_trait(*db, name, score);
    if (!set.ok()) return raise_error(set.error());
    return PyBool_FromLong(*set);
  });
}

}  // namespace

// Pairs each signature with its handler. The four moves share one function type, so swapping two
// of them would still compile; check the pairs by eye when editing. Parameter names must match the
// names that the handler passes to `args`.
std::vector<MethodEntry> cognition_methods() {
  return {
      method<kThink, py_think>(),
      method<kGetPendingTriggers, py_get_pending_triggers>(),
      method<kGetTriggerHistory, py_get_trigger_history>(),
      method<kDeliverTrigger, move_trigger<cognition::deliver_trigger>>(),
      method<kAcknowledgeTrigger, move_trigger<cognition::acknowledge_trigger>>(),
      method<kActOnTrigger, move_trigger<cognition::act_on_trigger>>(),
      method<kDismissTrigger, move_trigger<cognition::dismiss_trigger>>(),
      method<kGetPersonality, personality_profile<personality::get_personality>>(),
      method<kDerivePersonality, personality_profile<personality::derive_personality>>(),
      method<kSetPersonalityTrait, py_set_personality_trait>(),
  };
}

}  // namespace korvane::py
