/*
 * Process-level helpers: opening the append-only log, turning a listen address into a URL or
 * giving it the chosen port, probing a running server's /healthz, and opening a browser in a
 * detached child process. StopSignals turns SIGINT and SIGTERM into the cancellation of its
 * context. It blocks both signals and reads them from a signalfd on a watcher thread until Restore
 * wakes that thread through an eventfd and joins it.
 */
#include "parking/lifecycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <vector>

#include "parking/address.h"
#include "parking/files.h"
#include "parking/http_client.h"
#include "parking/text.h"

extern char** environ;

namespace parking {

namespace {

std::string systemMessage(int error) { return std::generic_category().message(error); }

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

size_t dropBody(char*, size_t, size_t, void*) { return 0; }

// Starts `args` as a process of its own: own session, default signal
// handling, standard streams on /dev/null and no other descriptor of ours.
// A thread reaps it when it ends.
Status spawnDetached(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout come from /dev/null, stderr duplicates stdout, and every descriptor from 3 up
  // is closed in the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The empty mask clears the SIGINT and SIGTERM blocking that StopSignals sets; the child would
  // otherwise keep it.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults = stopSignalSet();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  // argv points into args, which outlive the posix_spawnp call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return Fail(fmt::format("no se pudo ejecutar {}: {}", quote(args[0]), systemMessage(error)));
  }
  try {
    // Waiting on the pid keeps the ended child from staying a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the process stays unreaped until we end.
  }
  return {};
}

}  // namespace

Result<LogFile> openLogFile(const std::string& path) {
  if (auto made = makeDirectories(std::filesystem::path(path).parent_path()); !made) {
    return Fail(made.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(fmt::format("no se pudo abrir el log {}: {}", quote(path), systemMessage(errno)));
  }
  return LogFile(::fdopen(fd, "a"));
}

std::string serverURL(std::string_view address) {
  if (address.starts_with(":")) return "http://localhost" + std::string(address);
  if (address.starts_with("0.0.0.0:")) return "http://localhost:" + std::string(address.substr(8));
  return "http://" + std::string(address);
}

std::string withPort(std::string_view address, int port) {
  auto parts = splitHostPort(address);
  if (!parts) return std::string(address);
  std::string host = parts->first;
  // A host containing ':' is bracketed, so host "::1" with port 8080 gives "[::1]:8080".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

bool existingServerAvailable(const std::string& baseURL) {
  auto curl = newCurlHandle();
  // Without a curl handle there is no probe, and no server counts as available.
  if (!curl) return false;
  std::string url = baseURL + "/healthz";
  curl_easy_setopt(curl->get(), CURLOPT_URL, url.c_str());
  // The probe is for this machine's own address, never for a proxy.
  curl_easy_setopt(curl->get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, dropBody);
  // The probe waits at most two seconds; a failed transfer or any status but 200 means
  // unavailable.
  if (!performTransfer(curl->get(), Context::Background(), std::chrono::seconds(2))) return false;
  long status = 0;
  curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

Status openBrowser(const std::string& url) {
#ifdef _WIN32
  return spawnDetached({"rundll32", "url.dll,FileProtocolHandler", url});
#else
  return spawnDetached({"xdg-open", url});
#endif
}

StopSignals::StopSignals() {
  // A process started in the background may have them ignored, and an ignored
  // signal never reaches the signalfd.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set = stopSignalSet();
  // The signals are blocked before the watcher starts, so the watcher and later threads inherit
  // the mask. The signals then queue for the signalfd instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() { Restore(); }

void StopSignals::watch() {
  pollfd fds[] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake from Restore ends the loop, even if a signal is also pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // Each stop signal read cancels stop_ again.
    if (::read(signals_, &info, sizeof info) == ssize_t(sizeof info)) stop_.Cancel();
  }
}

void StopSignals::Restore() {
  // After the first Restore the thread is no longer joinable, so the destructor's call after an
  // explicit one does nothing.
  if (!watcher_.joinable()) return;
  uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;  // an eventfd counter this small cannot refuse it
  watcher_.join();
  ::close(signals_);
  ::close(wake_);
  sigset_t set = stopSignalSet();
  // Unblocking affects only the calling thread; from here on the signals take their default action
  // there.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace parking
