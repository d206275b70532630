#pragma once
// A program run as a child process for tests: its own environment and
// working folder, its standard output and error kept in files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parking::testing {

// Polls `condition` until it holds or `bound` passes; its last answer.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

class ChildProcess {
 public:
  // Starts `args` (args[0] is the program's path) in `workDir`, with this
  // process's environment less its PARKING_* variables, and `env` over it.
  // Standard output and error go to files in `outputDir`.
  ChildProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& workDir, const std::filesystem::path& outputDir);
  // Kills the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits up to `bound` until standard output holds `text`.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds bound) const;

  void signal(int number) const;
  // The exit status once the process has ended, within `bound`; nothing when
  // it still runs or was ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds bound);
  // Sends SIGTERM to a process still running and waits as wait() does.
  std::optional<int> stop(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

}  // namespace parking::testing
