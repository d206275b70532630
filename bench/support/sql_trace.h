#pragma once
// Records the SQL that the system's own code runs, so that a benchmark's
// floor can replay exactly the same statements on a plain connection. Every
// SQLite connection opened after installStatementRecorder() is watched; while
// a recording is open, each statement it starts is kept with its bound values
// written in (sqlite3_expanded_sql).
#include <string>
#include <vector>

namespace bench {

void installStatementRecorder();

void startRecording();
std::vector<std::string> stopRecording();

}  // namespace bench
