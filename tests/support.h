#pragma once
// Helpers shared by the tests.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "parking/log.h"

struct sqlite3;

namespace parking::testing {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A logger whose lines are kept in memory for inspection.
class CapturedLog {
 public:
  explicit CapturedLog(LogLevel minimum = LogLevel::Info);
  ~CapturedLog();
  Logger& logger() { return logger_; }
  std::string text();

 private:
  std::FILE* file_;
  Logger logger_;
};

// A second connection to a database file, to look at and prepare rows
// behind the store's back. Failures are reported as test failures.
class RawDB {
 public:
  using Rows = std::vector<std::vector<std::string>>;

  explicit RawDB(const std::filesystem::path& path);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void exec(const std::string& sql);
  // Every row as text; NULL reads as "NULL".
  Rows query(const std::string& sql);
  // The first column of the first row, or "" when there is none.
  std::string value(const std::string& sql);
  // Every row of every table, to compare two states of the database.
  Rows dump();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace parking::testing
