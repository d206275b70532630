#pragma once
// The process logger: one key=value line per record, written whole under a
// lock to every output (standard output and the log file):
//   time=2026-01-07T09:05:03.042-06:00 level=INFO msg="..." key=value ...
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parking/errors.h"
#include "parking/timefmt.h"

namespace parking {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a log record; the value is kept as its text.
struct LogAttr {
  LogAttr(std::string_view key, std::string_view value);
  LogAttr(std::string_view key, const std::string& value);
  LogAttr(std::string_view key, const char* value);
  LogAttr(std::string_view key, int64_t value);
  LogAttr(std::string_view key, int value);
  LogAttr(std::string_view key, bool value);
  LogAttr(std::string_view key, const Error& value);
  LogAttr(std::string_view key, Duration value);

  std::string key;
  std::string value;
};

class Logger {
 public:
  // Writes to each of `outputs` (not owned); records below `minimum` are dropped.
  explicit Logger(std::vector<std::FILE*> outputs, LogLevel minimum = LogLevel::Info);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::Error, msg, attrs);
  }

  bool Enabled(LogLevel level) const { return level >= minimum_; }

 private:
  std::vector<std::FILE*> outputs_;
  LogLevel minimum_;
  std::mutex mu_;
};

// The text of one record, without the line end.
std::string formatLogLine(Time time, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs);

}  // namespace parking
