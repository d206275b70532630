/*
 * Builds each log record as one text line and writes it to every output. formatLogLine puts time,
 * level and message first, then each attribute in the order given, quoting any value that
 * needsQuoting flags. The LogAttr constructors have already turned every value into text.
 * Logger::Log drops records below the minimum before formatting, then writes the whole line under
 * the mutex so lines from different threads never interleave.
 */
#include "parking/log.h"

#include "parking/text.h"

namespace parking {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the four named levels, such as a cast integer; such a record
  // is labelled INFO.
  return "INFO";
}

void appendValue(std::string& line, std::string_view value) {
  if (needsQuoting(value)) {
    line += quote(value);
  } else {
    line += value;
  }
}

}  // namespace

LogAttr::LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
LogAttr::LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
LogAttr::LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
LogAttr::LogAttr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
// Booleans are written as the words true and false, not 1 and 0.
LogAttr::LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
LogAttr::LogAttr(std::string_view k, const parking::Error& v) : key(k), value(v.message()) {}
LogAttr::LogAttr(std::string_view k, Duration v) : key(k), value(formatDuration(v)) {}

std::string formatLogLine(Time time, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  std::string line = "time=" + formatLogTime(time) + " level=" + levelName(level) + " msg=";
  appendValue(line, msg);
  for (const auto& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    appendValue(line, attr.value);
  }
  return line;
}

Logger::Logger(std::vector<std::FILE*> outputs, LogLevel minimum)
    : outputs_(std::move(outputs)), minimum_(minimum) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  std::string line = formatLogLine(systemNow(), level, msg, attrs);
  line += '\n';
  // The line is built before the lock is taken, so formatting does not hold up other threads.
  // Flushing after each write hands the record to the operating system before Log returns.
  std::lock_guard lock(mu_);
  for (std::FILE* out : outputs_) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

}  // namespace parking
