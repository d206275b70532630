/*
 * Implements the shared test helpers. TempDir makes a unique folder with mkdtemp and deletes it
 * recursively afterwards. CapturedLog sends log lines to an anonymous temporary file, which text()
 * reads back. RawDB is an extra SQLite connection whose errors become non-fatal test failures.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <vector>

namespace parking::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parking-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the trailing Xs in place, so it needs this writable, NUL-terminated copy.
  path_ = mkdtemp(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

CapturedLog::CapturedLog(LogLevel minimum) : file_(std::tmpfile()), logger_({file_}, minimum) {}

CapturedLog::~CapturedLog() { std::fclose(file_); }

std::string CapturedLog::text() {
  std::fflush(file_);
  long end = std::ftell(file_);
  std::string content(std::size_t(end), '\0');
  std::rewind(file_);
  std::size_t got = std::fread(content.data(), 1, content.size(), file_);
  content.resize(got);
  // Going back to the end puts later log lines after those already read.
  std::fseek(file_, 0, SEEK_END);
  return content;
}

RawDB::RawDB(const std::filesystem::path& path) {
  EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  // Waits up to five seconds for the store's locks instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDB::~RawDB() { sqlite3_close(db_); }

void RawDB::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << " in " << sql;
  sqlite3_free(message);
}

RawDB::Rows RawDB::query(const std::string& sql) {
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_) << " in " << sql;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.push_back(text != nullptr ? text : "NULL");
    }
  }
  sqlite3_finalize(stmt);
  return rows;
}

std::string RawDB::value(const std::string& sql) {
  auto rows = query(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

RawDB::Rows RawDB::dump() {
  Rows all;
  for (const auto& table : query("SELECT name FROM sqlite_master WHERE type='table' "
                                 "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    all.push_back({"table", table[0]});
    // Sorting by the first column makes dumps comparable regardless of how rows are stored.
    for (auto& row : query("SELECT * FROM " + table[0] + " ORDER BY 1")) {
      all.push_back(std::move(row));
    }
  }
  return all;
}

}  // namespace parking::testing
