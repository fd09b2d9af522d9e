/*
 * Holds the built-in categories as compile-time tables and writes them into the two substitution
 * tables of a connection. Control runs from `populate_seed_categories`, which prepares one insert
 * per table, through `kCategories` in order, to the two row helpers that bind, run and reset those
 * shared statements. Row ids are computed from the table text, so a later run arrives at the same
 * ids and finds its earlier rows. Changing a category name or a normalized token therefore makes a
 * new row instead of renaming the old one.
 */
#include "engine/conflicts/seed_categories.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::string_view kExclusive = "exclusive";
constexpr std::string_view kSeedIdPrefix = "seed_";
constexpr std::string_view kSeedOrigin = "seed";
// Built-in rows predate every clock reading: 16 zero bytes.
constexpr std::array<std::uint8_t, 16> kZeroHlc{};

// Within one table the normalized tokens must be unique, because the token is the last part of the
// row id and a repeated id would be skipped without an error.
constexpr SeedMember kDatabases[] = {
    {"postgresql", "PostgreSQL", std::nullopt}, {"mysql", "MySQL", std::nullopt},
    {"mariadb", "MariaDB", std::nullopt},       {"sqlite", "SQLite", std::nullopt},
    {"mongodb", "MongoDB", std::nullopt},       {"redis", "Redis", std::nullopt},
    {"clickhouse", "ClickHouse", std::nullopt}, {"cassandra", "Cassandra", std::nullopt},
    {"dynamodb", "DynamoDB", std::nullopt},     {"cockroachdb", "CockroachDB", std::nullopt},
    {"neo4j", "Neo4j", std::nullopt},           {"elasticsearch", "Elasticsearch", std::nullopt},
    {"firestore", "Firestore", std::nullopt},   {"supabase", "Supabase", std::nullopt},
    {"planetscale", "PlanetScale", std::nullopt},
};

constexpr SeedMember kCloudProviders[] = {
    {"aws", "AWS", std::nullopt},         {"gcp", "GCP", std::nullopt},
    {"azure", "Azure", std::nullopt},     {"digitalocean", "DigitalOcean", std::nullopt},
    {"vercel", "Vercel", std::nullopt},   {"netlify", "Netlify", std::nullopt},
    {"cloudflare", "Cloudflare", std::nullopt}, {"hetzner", "Hetzner", std::nullopt},
};

// The raw string literals keep the JSON quotes unescaped. Tokens may hold punctuation, which goes
// into the id unchanged: "c++" becomes "seed_programming_languages_c++".
constexpr SeedMember kProgrammingLanguages[] = {
    {"python", "Python", std::nullopt},
    {"javascript", "JavaScript", std::nullopt},
    {"typescript", "TypeScript", std::nullopt},
    {"rust", "Rust", R"(["language","backend","compile","systems"])"},
    {"go", "Go", R"(["language","backend","compile","golang"])"},
    {"java", "Java", std::nullopt},
    {"kotlin", "Kotlin", std::nullopt},
    {"swift", "Swift", R"(["language","ios","apple","mobile"])"},
    {"ruby", "Ruby", R"(["language","rails","backend","scripting"])"},
    {"php", "PHP", std::nullopt},
    {"c++", "C++", std::nullopt},
    {"c#", "C#", std::nullopt},
    {"scala", "Scala", std::nullopt},
    {"elixir", "Elixir", std::nullopt},
    {"zig", "Zig", std::nullopt},
};

// The normalized token is not always the lower-cased display text ("nextjs" beside "Next.js"), so
// both are spelled out and neither can be derived from the other.
constexpr SeedMember kFrameworks[] = {
    {"react", "React", std::nullopt},
    {"vue", "Vue", std::nullopt},
    {"angular", "Angular", std::nullopt},
    {"svelte", "Svelte", std::nullopt},
    {"django", "Django", std::nullopt},
    {"flask", "Flask", R"(["python","web","backend","api"])"},
    {"fastapi", "FastAPI", std::nullopt},
    {"spring", "Spring", R"(["java","boot","framework","dependency"])"},
    {"express", "Express", R"(["nodejs","javascript","backend","api"])"},
    {"nextjs", "Next.js", std::nullopt},
    {"rails", "Rails", std::nullopt},
    {"laravel", "Laravel", std::nullopt},
};

constexpr SeedMember kRoles[] = {
    {"backend", "backend", R"(["engineer","developer","role","team"])"},
    {"frontend", "frontend", R"(["engineer","developer","role","team"])"},
    {"fullstack", "fullstack", std::nullopt},
    {"devops", "devops", std::nullopt},
    {"sre", "SRE", std::nullopt},
    {"ml", "ML", std::nullopt},
    {"data", "data", R"(["engineer","scientist","analyst","role"])"},
    {"platform", "platform", R"(["engineer","team","infrastructure","role"])"},
    {"mobile", "mobile", R"(["engineer","developer","ios","android","role"])"},
    {"qa", "QA", std::nullopt},
};

constexpr SeedMember kInfrastructure[] = {
    {"kubernetes", "Kubernetes", std::nullopt},
    {"docker", "Docker", std::nullopt},
    {"terraform", "Terraform", std::nullopt},
    {"ansible", "Ansible", std::nullopt},
    {"nginx", "nginx", std::nullopt},
    {"apache", "Apache", R"(["webserver","httpd","proxy","server"])"},
    {"caddy", "Caddy", std::nullopt},
    {"traefik", "Traefik", std::nullopt},
};

constexpr SeedMember kEditorsTools[] = {
    {"vscode", "VS Code", std::nullopt},
    {"neovim", "Neovim", std::nullopt},
    {"vim", "Vim", std::nullopt},
    {"intellij", "IntelliJ", std::nullopt},
    {"cursor", "Cursor", R"(["editor","ide","ai","coding"])"},
    {"windsurf", "Windsurf", std::nullopt},
};

constexpr SeedMember kLlmProviders[] = {
    {"openai", "OpenAI", std::nullopt},
    {"anthropic", "Anthropic", std::nullopt},
    {"google", "Google", R"(["ai","llm","gemini","model"])"},
    {"mistral", "Mistral", std::nullopt},
    {"meta", "Meta", R"(["ai","llm","llama","model"])"},
    {"deepseek", "DeepSeek", std::nullopt},
};

// Each entry's span takes its length from the array it names, so adding a member needs no count
// changed here. The arrays have static storage, which keeps the spans and string views valid for
// the whole run of the program.
constexpr SeedCategory kCategories[] = {
    {"databases", kExclusive, kDatabases},
    {"cloud_providers", kExclusive, kCloudProviders},
    {"programming_languages", kExclusive, kProgrammingLanguages},
    {"frameworks", kExclusive, kFrameworks},
    {"roles", kExclusive, kRoles},
    {"infrastructure", kExclusive, kInfrastructure},
    {"editors_tools", kExclusive, kEditorsTools},
    {"llm_providers", kExclusive, kLlmProviders},
};

// Builds the id that the category row and its members' `category_id` share: "databases" gives
// "seed_databases". Both inserts must go through this function, or members would point at a
// category id that was not written.
std::string category_id(std::string_view name) {
  return std::string(kSeedIdPrefix) + std::string(name);
}

// Expects the six-parameter category statement, freshly prepared or reset. Parameter 4 fills both
// `created_at` and `updated_at`, so a new row starts with the two equal.
Status insert_category(db::Statement& stmt, const SeedCategory& c, double now) {
  KV_TRY(stmt.bind_text(1, category_id(c.name)));
  KV_TRY(stmt.bind_text(2, c.name));
  KV_TRY(stmt.bind_text(3, c.conflict_mode));
  KV_TRY(stmt.bind_double(4, now));
  KV_TRY(stmt.bind_blob(5, kZeroHlc.data(), kZeroHlc.size()));
  KV_TRY(stmt.bind_text(6, kSeedOrigin));
  KV_TRY(stmt.run());
  // The caller runs the same statement for the next row, so it has to be reset after each
  // successful run. On a failure the early return skips this, and the caller stops seeding as
  // well.
  stmt.reset();
  return ok_status();
}

Status insert_member(db::Statement& stmt, const SeedCategory& c, const SeedMember& m,
                     double now) {
  // Extends the category id with the token: "databases" and "postgresql" give
  // "seed_databases_postgresql". The category part keeps equal tokens in two categories apart.
  KV_TRY(stmt.bind_text(1, category_id(c.name) + "_" + std::string(m.normalized)));
  KV_TRY(stmt.bind_text(2, category_id(c.name)));
  KV_TRY(stmt.bind_text(3, m.normalized));
  KV_TRY(stmt.bind_text(4, m.display));
  KV_TRY(stmt.bind_double(5, kSeedMemberConfidence));
  // SQLite keeps bound values across a reset, so a missing hint is bound as null explicitly.
  // Otherwise "java", which has none, could be stored with the hint of "go", the member before it.
  if (m.context_hint) {
    KV_TRY(stmt.bind_text(6, *m.context_hint));
  } else {
    KV_TRY(stmt.bind_null(6));
  }
  KV_TRY(stmt.bind_double(7, now));
  KV_TRY(stmt.bind_blob(8, kZeroHlc.data(), kZeroHlc.size()));
  KV_TRY(stmt.bind_text(9, kSeedOrigin));
  KV_TRY(stmt.run());
  stmt.reset();
  return ok_status();
}

}  // namespace

// Returns a view of the compiled-in table without reading the database, so taught members and
// later edits to stored rows do not show up here.
std::span<const SeedCategory> seed_categories() { return kCategories; }

Status populate_seed_categories(db::Connection& conn) {
  // Read once, so all rows inserted by one run carry the same creation time.
  const double now = now_secs();
  // Both statements are prepared before the first insert, so a missing table ends the call with no
  // row written.
  KV_ASSIGN_OR_RETURN(
      db::Statement category,
      conn.prepare("INSERT OR IGNORE INTO substitution_categories (id, name, conflict_mode, "
                   "status, created_at, updated_at, hlc, origin_actor) "
                   "VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, ?6)"));
  // A row is also skipped when the category already holds that token under another id, since the
  // pair of category and token is unique in this table.
  KV_ASSIGN_OR_RETURN(
      db::Statement member,
      conn.prepare("INSERT OR IGNORE INTO substitution_members (id, category_id, "
                   "token_normalized, token_display, confidence, source, status, context_hint, "
                   "created_at, updated_at, hlc, origin_actor) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, 'seed', 'active', ?6, ?7, ?7, ?8, ?9)"));
  // The category goes in before its members, so the id they refer to is there first. A run over a
  // complete store still executes 8 + 80 = 88 inserts, each of them ignored.
  for (const SeedCategory& c : kCategories) {
    KV_TRY(insert_category(category, c, now));
    for (const SeedMember& m : c.members) KV_TRY(insert_member(member, c, m, now));
  }
  return ok_status();
}

}  // namespace korvane
