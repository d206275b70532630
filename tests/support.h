#pragma once
// Helpers shared by the tests.
#include <cstdio>
#include <filesystem>
#include <string>

#include "parking/log.h"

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

}  // namespace parking::testing
