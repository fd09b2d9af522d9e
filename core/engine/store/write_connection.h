// How the write connection keeps its temporary data.
//
// Every record's INSERT into `memories` fires triggers (full-text rows,
// source-turn markers) and updates many indexes, so its statement journal
// (the undo copy of each page a statement changes, kept in case the
// statement fails halfway) passes SQLite's 64 KiB spill size on every
// record: with the default temporary store each record created, wrote and
// deleted a temporary file. The write connection keeps temporary data in
// memory instead. The one user of the temporary store that grows with the
// store, VACUUM's transient copy of the whole file, is run with temporary
// files again (`vacuum_on_write_connection`), and so is the store setup at
// open: one transaction over the migrations and repairs of an old store,
// whose statement journals within it an in-memory journal truncates at a
// cost that grows with everything the transaction changed so far, making a
// repair of every row quadratic in the rows (`keep_temporary_data_on_files`).
//
// Thread safety: none; REQUIRES the write connection held.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvane {

namespace db {
class Connection;
}

// Sets the write connection's temporary store to memory. Outside a
// transaction only; this drops the connection's temporary tables and
// triggers.
Status keep_temporary_data_in_memory(db::Connection& conn);

// Sets it to files. Outside a transaction only; this drops the connection's
// temporary tables and triggers.
Status keep_temporary_data_on_files(db::Connection& conn);

// Runs `sql` (a batch holding a VACUUM) with the temporary store on files,
// then sets it back to memory, also when `sql` failed.
Status vacuum_on_write_connection(db::Connection& conn, std::string_view sql);

}  // namespace korvane
