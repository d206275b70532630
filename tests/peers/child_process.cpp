/*
 * Runs a program through posix_spawn with standard input from /dev/null and standard output and
 * error sent to files, which out() and err() read again in full on each call. waitUntil() polls a
 * condition every 10 ms against a steady-clock deadline. wait() uses it with a non-blocking
 * waitpid and records a successful reap in reaped_. stop() and the destructor end a process that
 * is still running; the destructor kills it and then reaps it.
 */
#include "peers/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace parking::testing {

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // Asks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildProcess::ChildProcess(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& workDir,
                           const std::filesystem::path& outputDir)
    : outPath_(outputDir / "stdout"), errPath_(outputDir / "stderr") {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    // Drops inherited PARKING_* variables and every name that `env` sets, so each name reaches the
    // child once, with its value from `env`.
    if (!name.starts_with("PARKING_") && !env.contains(name)) environment.emplace_back(text);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> argv;
  // argv and envp point into the strings of `args` and `environment`, which must stay alive until
  // posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // On failure pid_ stays -1, so started() is false and the destructor sends no signal.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds bound) const {
  return waitUntil([&] { return out().find(text) != std::string::npos; }, bound);
}

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  bool ended = waitUntil(
      [&] { return reaped_ || (reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_); }, bound);
  // A timeout or an end by a signal gives nothing. status_ is read only once the wait has ended.
  if (!ended || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds bound) {
  if (!started()) return std::nullopt;
  if (!reaped_) signal(SIGTERM);
  return wait(bound);
}

}  // namespace parking::testing
