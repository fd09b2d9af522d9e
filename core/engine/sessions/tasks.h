// The task list: flat operational tasks (chores) an agent keeps per
// namespace, each with a title, a status, a priority and an optional parent
// task for subtasks.
//
// Tasks live beside the memories in the same file but apart from them: they
// are not embedded, recalled, linked or written to the operation log, so they
// stay local to one store and never replicate. The vocabularies ("open",
// "in_progress", "done", "cancelled"; "low", "medium", "high", "critical")
// are conventions, not rules: any text is stored and returned as given, and
// a parent id is not checked. Lists come in priority order (critical, high,
// medium, then every other priority together), newest first within each.
//
// An empty or all-blank namespace means "default" for `task_add` and
// `task_list`; any other namespace is used exactly as given. The other
// operations address a task by id alone. On an encrypted store the title is
// stored sealed (Base64 text) and returned opened.
//
// Thread safety: the operations (methods of `KorvaneDB`, tasks.cc) run on
// the write connection under its mutex; `task_update` holds it across both
// of its statements, which still do not share a transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kDefaultTaskPriority = "medium";

struct Task {
  std::string id;
  std::string namespace_;  // `namespace` is a keyword
  std::string title;
  std::string status;
  std::string priority;
  std::optional<std::string> parent_id;
  double created_at = 0.0;
  double updated_at = 0.0;  // equal to created_at until the first update

  bool operator==(const Task&) const = default;
};

// "default" for a namespace that is empty after trimming white space, else
// the namespace exactly as given.
std::string effective_task_namespace(std::string_view ns);

}  // namespace korvane
