#include "engine/store/write_connection.h"

#include "base/sqlite.h"

namespace korvane {

namespace {

constexpr std::string_view kTempInMemory = "PRAGMA temp_store=MEMORY";
constexpr std::string_view kTempOnFiles = "PRAGMA temp_store=FILE";

}  // namespace

Status keep_temporary_data_in_memory(db::Connection& conn) { return conn.exec(kTempInMemory); }

Status keep_temporary_data_on_files(db::Connection& conn) { return conn.exec(kTempOnFiles); }

Status vacuum_on_write_connection(db::Connection& conn, std::string_view sql) {
  KV_TRY(conn.exec(kTempOnFiles));
  Status ran = conn.exec(sql);
  // Runs before `ran` is checked, so a failed batch still gets memory back; the batch's error is
  // then returned ahead of this one.
  Status restored = conn.exec(kTempInMemory);
  KV_TRY(ran);
  return restored;
}

}  // namespace korvane
