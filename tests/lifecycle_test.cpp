// The process's helpers: the console address, the probe for a running copy,
// the browser launch and the log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "parking/http.h"
#include "parking/lifecycle.h"
#include "peers/child_process.h"
#include "peers/http_loopback.h"
#include "peers/loopback.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(Lifecycle, ServerURL) {
  struct Case {
    const char* address;
    const char* url;
  } cases[] = {
      {":8080", "http://localhost:8080"},
      {"0.0.0.0:9000", "http://localhost:9000"},
      {"192.168.1.5:8080", "http://192.168.1.5:8080"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"caja.local:80", "http://caja.local:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverURL(c.address), c.url) << c.address;

  // withPort swaps the trailing 0 for the real port and keeps the host as written.
  EXPECT_EQ(withPort(":0", 41234), ":41234");
  EXPECT_EQ(withPort("127.0.0.1:0", 41234), "127.0.0.1:41234");
  EXPECT_EQ(withPort("[::1]:0", 41234), "[::1]:41234");
}

TEST(Lifecycle, ExistingServerAvailableOnlyForA200Probe) {
  // Atomics, because the handler runs on the server's thread while the test changes and reads
  // them.
  std::atomic<int> status = 200;
  std::atomic<int> probes = 0;
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/healthz", [&](Request&, Response& w) {
    ++probes;
    writeJSON(w, status, Json{{"status", "ok"}});
  });
  testing::LoopbackServer server([router](Request& r, Response& w) { router->Serve(r, w); });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  EXPECT_TRUE(existingServerAvailable(base));
  status = 503;
  EXPECT_FALSE(existingServerAvailable(base));
  // No route matches "/otra", so the router answers 404 without running the handler; that is why
  // probes stays at 2.
  EXPECT_FALSE(existingServerAvailable(base + "/otra"));  // 404
  EXPECT_EQ(probes, 2);

  // Something that takes connections but never answers: given up after 2 seconds.
  auto silent = testing::listenOnLoopback(8);
  EXPECT_FALSE(existingServerAvailable("http://127.0.0.1:" + std::to_string(silent.port)));
  ::close(silent.fd);
}

// Sets PATH for one test.
class ScopedPath {
 public:
  // Saves PATH, or "" if it was unset, and restores it on destruction. An unset PATH comes back
  // set to empty.
  explicit ScopedPath(const std::string& value)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// An xdg-open that records its arguments and open descriptors, then waits to
// be released before it ends.
void writeFakeOpener(const fs::path& dir) {
  fs::path script = dir / "xdg-open";
  // Writes its open descriptors to fds, then its argument count and arguments one per line. They
  // go through args.tmp and mv, so args appears complete in one step for waitUntil. It waits for
  // release at most 400 × 0.05s = 20s, then creates done.
  std::ofstream(script) << R"(#!/bin/sh
dir=$(dirname "$0")
ls /proc/$$/fd > "$dir/fds"
printf '%s\n' "$#" "$@" > "$dir/args.tmp" && mv "$dir/args.tmp" "$dir/args"
i=0
while [ ! -e "$dir/release" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
touch "$dir/done"
)";
  // Owner read, write and execute, so the script can run.
  fs::permissions(script, fs::perms::owner_all);
}

TEST(Lifecycle, OpenBrowserStartsTheOpenerWithTheURLAloneAndDoesNotWait) {
  testing::TempDir dir;
  writeFakeOpener(dir.path());
  // The temporary folder comes first in PATH, so the fake opener is found before any other.
  ScopedPath path(dir.path().string() + ":" + std::getenv("PATH"));
  // Duplicated to a descriptor of at least 100 without close-on-exec, so a child would inherit it
  // unless openBrowser keeps it out.
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);  // inheritable on purpose
  // The URL holds shell metacharacters, quotes and spaces; it must reach the opener unchanged.
  const std::string url = "http://localhost:8080/?a=1&b=$(touch pwned); echo 'x'";

  auto opened = openBrowser(url);
  ::close(leaked);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(dir.path() / "args"); }, 10s));
  // A count of 1 followed by the exact URL: it was passed as one argument, without shell splitting
  // or expansion.
  EXPECT_EQ(readFile(dir.path() / "args"), "1\n" + url + "\n");
  std::istringstream fds(readFile(dir.path() / "fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaked));
  // The opener is still waiting for release, so openBrowser returned without waiting for it to
  // exit.
  EXPECT_FALSE(fs::exists(dir.path() / "done"));
  std::ofstream(dir.path() / "release").put('\n');
  EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(dir.path() / "done"); }, 10s));
}

TEST(Lifecycle, OpenBrowserReportsAMissingOpener) {
  testing::TempDir empty;
  // PATH names only an empty folder, so no opener can be found; the error must name xdg-open.
  ScopedPath path(empty.path().string());
  auto opened = openBrowser("http://localhost:8080");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find("xdg-open"), std::string::npos);
}

TEST(Lifecycle, LogFileIsCreatedWithItsFoldersAndAppendedTo) {
  testing::TempDir dir;
  // A fixed umask of 022 makes the expected modes predictable: created folders come out 0755 and
  // the file 0600.
  mode_t old = ::umask(022);
  fs::path path = dir.path() / "a" / "b" / "parking.log";
  {
    auto file = openLogFile(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // The block ends the handle before the second open, which must append and not truncate.
    std::fputs("uno\n", file->get());
  }
  {
    auto file = openLogFile(path.string());
    ASSERT_TRUE(file.has_value());
    std::fputs("dos\n", file->get());
  }
  ::umask(old);
  EXPECT_EQ(readFile(path), "uno\ndos\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  std::ofstream(dir.path() / "archivo") << "x";
  // A regular file sits where a folder is needed, so the open fails, and the error names that path
  // part.
  auto blocked = openLogFile((dir.path() / "archivo" / "parking.log").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("archivo"), std::string::npos);
}

}  // namespace
}  // namespace parking
