// Start-up figures of the server executable: the time from starting the
// process to its first healthy probe, on a new database and on an existing
// one, and its resident memory once idle. Run from a Release build:
//   cmake --build build/bench --target startup parking && build/bench/bench/startup
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// environ is declared, but the child gets only the three variables built in start, not this
// process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each run starts the server twice, once on a new base folder and once on the folder the first
// start left behind; with seven samples the median is the fourth smallest.
constexpr int kRuns = 7;

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back; the
// socket is closed so the server can bind that number itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A refused connect (server not yet listening) or any answer other than a 200 status line counts
// as not healthy.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char answer[64] = {};
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
        ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL) > 12) {
      ok = std::string(answer).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// PARKING_BINARY is a macro fixed at build time; the child's standard output goes to /dev/null
// while standard error stays inherited.
pid_t start(const fs::path& base, int port) {
  std::vector<std::string> env = {"PARKING_BASE_DIR=" + base.string(),
                                  "PARKING_ADDR=127.0.0.1:" + std::to_string(port),
                                  "PARKING_OPEN_BROWSER=false"};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = PARKING_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Milliseconds from the start of the process to its first 200 on /healthz.
double startToHealthy(const fs::path& base, pid_t& pid) {
  int port = freePort();
  // The clock starts before the spawn, so the figure includes process creation; probes repeat
  // every 200 microseconds until one succeeds.
  auto begin = Clock::now();
  pid = start(base, port);
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Waiting for the child makes the next start begin only after this process has exited.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string residentMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Returns the rest of the line after "VmRSS:", spacing and unit as the kernel writes them; "?"
    // when the line is not found.
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return "?";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> fresh;
  std::vector<double> existing;
  std::string idleMemory;
  for (int run = 0; run < kRuns; ++run) {
    // The folder is named after this process and removed first, so the first start of every run
    // sees no database.
    fs::path base = fs::temp_directory_path() / ("parking-startup-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    pid_t pid;
    fresh.push_back(startToHealthy(base, pid));
    stop(pid);
    existing.push_back(startToHealthy(base, pid));
    // The one-second pause lets the server settle before its memory is read; only the last run's
    // reading is printed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idleMemory = residentMemory(pid);
    stop(pid);
    fs::remove_all(base);
  }
  std::printf("start to healthy probe, new database:      median %.1f ms, best %.1f ms (%d runs)\n",
              median(fresh), *std::min_element(fresh.begin(), fresh.end()), kRuns);
  std::printf("start to healthy probe, existing database: median %.1f ms, best %.1f ms (%d runs)\n",
              median(existing), *std::min_element(existing.begin(), existing.end()), kRuns);
  std::printf("resident memory idle (VmRSS, last run):   %s\n", idleMemory.c_str());
}
