/*
 * Hooks every SQLite connection opened after installStatementRecorder() through
 * sqlite3_auto_extension and traces each statement start. traceStatement keeps a statement's
 * expanded SQL only between startRecording() and stopRecording(). The mutex guards the flag and
 * the list against callbacks from any thread.
 */
#include "support/sql_trace.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace bench {

namespace {

std::mutex mu;
bool recording = false;
std::vector<std::string> recorded;

int traceStatement(unsigned, void*, void* statement, void*) {
  std::lock_guard lock(mu);
  if (!recording) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  // A null expansion is skipped, so that statement is missing from the list.
  if (sql != nullptr) {
    recorded.emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

int watchConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
  return SQLITE_OK;
}

}  // namespace

void installStatementRecorder() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(watchConnection));
}

void startRecording() {
  std::lock_guard lock(mu);
  recorded.clear();
  recording = true;
}

std::vector<std::string> stopRecording() {
  std::lock_guard lock(mu);
  recording = false;
  return std::exchange(recorded, {});
}

}  // namespace bench
