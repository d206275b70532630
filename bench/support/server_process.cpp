/*
 * Starts the server executable as a child process with posix_spawn and sends its output and errors
 * into server.out in the data folder. The constructor then reads that file until the start line
 * shows a port. While pid_ is positive, memory() and cpuSeconds() read the child's /proc entries.
 * stop() and kill() reap the child and set pid_ to -1; after that those queries return nothing and
 * the destructor does nothing.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "parking/text.h"

extern char** environ;

namespace bench {

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The port of the "url=http://127.0.0.1:PORT" of the start line, once written.
int announcedPort(const std::string& output) {
  const std::string marker = "url=http://127.0.0.1:";
  const std::size_t at = output.find(marker);
  if (at == std::string::npos) return 0;
  const std::size_t start = at + marker.size();
  const std::size_t end = output.find_first_not_of("0123456789", start);
  auto port = parking::parseInt64(output.substr(start, end - start));
  return port ? int(*port) : 0;
}

// "VmRSS:     1234 kB" as 1234.
long statusValue(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(name + ":");
  if (at == std::string::npos) return 0;
  // strtol skips the blanks after the colon and stops at " kB"; a name that is not found gives 0.
  return std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

}  // namespace

std::string serverBinary() {
  const char* chosen = std::getenv("PARKING_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : PARKING_SERVER_BINARY;
}

ServerProcess::ServerProcess(const std::string& binary, const std::filesystem::path& dataDir,
                             const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> settings = {
      {"PARKING_BASE_DIR", dataDir.string()},
      {"PARKING_ADDR", "127.0.0.1:0"},
      {"PARKING_OPEN_BROWSER", "0"},
      {"PARKING_ADMIN_PASSWORD", kAdminPassword},
      {"PARKING_DEVICE_API_KEY", kDeviceKey},
  };
  for (const auto& [name, value] : env) settings[name] = value;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Inherited PARKING_ variables are dropped, so the child sees only the PARKING_ values in
    // settings, with env's entries replacing the defaults.
    if (!text.starts_with("PARKING_")) environment.emplace_back(text);
  }
  for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of environment, which must stay unchanged until posix_spawn has
  // run.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};

  std::filesystem::create_directories(dataDir);
  const auto outPath = dataDir / "server.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // stderr becomes a copy of stdout, so both land in server.out, the file the port is read from;
  // the dup2 must come after the open of descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A failed spawn leaves pid_ at -1 and port_ at 0, so every later call does nothing.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) return;

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Checks every 20 ms for up to 60 s; port() stays 0 when no port appears by then.
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    port_ = announcedPort(readFile(outPath));
    if (port_ == 0) std::this_thread::sleep_for(20ms);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop();
}

std::optional<Memory> ServerProcess::memory() const {
  if (pid_ <= 0) return std::nullopt;
  const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
  if (status.empty()) return std::nullopt;
  return Memory{statusValue(status, "VmRSS"), statusValue(status, "VmHWM")};
}

std::optional<double> ServerProcess::cpuSeconds() const {
  if (pid_ <= 0) return std::nullopt;
  // The fields after the command name, which is in parentheses and may hold blanks.
  const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The command name may itself contain ')', hence rfind. Skipping ") " makes the state field
  // number 1 here.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // utime and stime are the 14th and 15th fields of the line, 12th and 13th here.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) user = std::stol(field);
    if (i == 13) system = std::stol(field);
  }
  // Clock ticks become seconds: 250 ticks at 100 ticks per second give 2.5.
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

std::optional<int> ServerProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Polls every 10 ms without blocking so the 10 s deadline can be kept; after the deadline comes
  // SIGKILL and a blocking wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  // A death by signal, including the SIGKILL after the deadline, gives no status.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace bench
