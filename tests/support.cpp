#include "support.h"

#include <cstdlib>
#include <vector>

namespace parking::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parking-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  path_ = mkdtemp(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ec;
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
  std::fseek(file_, 0, SEEK_END);
  return content;
}

}  // namespace parking::testing
