// The server executable run as a process: start-up lines, the health probe,
// the second copy, the failures that end start-up and their exit statuses,
// and the stop on a termination signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "peers/http_loopback.h"
#include "peers/loopback.h"
#include "peers/parking_server.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ParkingServer;

// Upper bound on the wait for the start line.
constexpr auto kStartBound = 60s;
// Upper bound on the wait for a process to exit.
constexpr auto kEndBound = 30s;
constexpr std::string_view kStartLine = "msg=\"sistema de estacionamiento iniciado\"";
// The line logged when the administrator password is the built-in one.
constexpr std::string_view kPasswordWarning =
    "level=WARN msg=\"cambie PARKING_ADMIN_PASSWORD antes de usar el sistema en produccion\"";

// A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The server on its built-in credentials, whose password start-up warns about.
ParkingServer startServer(const fs::path& base, std::map<std::string, std::string> env = {}) {
  // The password stays unset here, so the server warns unless the test's env supplies one.
  return ParkingServer(PARKING_BINARY, base, std::move(env), testing::Credentials::BuiltIn);
}

// The same checks run once on the built-in password, which must warn, and once on a password of
// the test's own, which must not.
TEST(Process, StartsLogsBothOutputsAnswersTheProbeAndStopsOnSIGTERM) {
  struct Case {
    std::map<std::string, std::string> env;
    bool warns;
  } cases[] = {
      {{}, true},
      {{{"PARKING_ADMIN_PASSWORD", "otra-clave-segura"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warns ? "default password" : "own password");
    // Each case gets its own base folder and so its own data and log.
    testing::TempDir base;
    ParkingServer server = startServer(base.path(), c.env);
    int port = server.awaitStart();
    // Both outputs go into the message when start-up fails.
    ASSERT_GT(port, 0) << server.process().out() << server.process().err();

    auto probe = testing::httpExchange(port, "GET", "/healthz");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(probe->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(probe->body, "{\"status\":\"ok\"}\n");

    fs::path data = base.path() / "data";
    std::string out = server.process().out();
    // Without the multiline flag, ^ matches only at the start of the output, so the start line has
    // to be the first thing printed; the groups capture the database and log paths.
    std::regex start(R"(^time=\S+ level=INFO msg="sistema de estacionamiento iniciado" )"
                     R"(url=http://127\.0\.0\.1:\d+ database=(\S+) log=(\S+)\n)");
    std::smatch paths;
    ASSERT_TRUE(std::regex_search(out, paths, start)) << out;
    EXPECT_EQ(paths[1], (data / "parking.db").string());
    EXPECT_EQ(paths[2], (data / "parking.log").string());
    // The line straight after the start line; when a warning is expected, it must close this line.
    std::string nextLine = paths.suffix().str().substr(0, paths.suffix().str().find('\n'));
    EXPECT_EQ(nextLine.ends_with(kPasswordWarning), c.warns) << nextLine;
    EXPECT_EQ(out.find(kPasswordWarning) != std::string::npos, c.warns);
    // The log file must hold exactly what went to standard output.
    EXPECT_EQ(readFile(data / "parking.log"), out);

    server.process().signal(SIGTERM);
    // A clean stop on SIGTERM exits with status 0.
    EXPECT_EQ(server.process().wait(kEndBound), 0) << server.process().err();
  }
}

TEST(Process, SecondCopyFindsTheFirstAndOnlyOpensTheBrowser) {
  testing::TempDir base;
  ParkingServer first = startServer(base.path());
  int port = first.awaitStart();
  ASSERT_GT(port, 0) << first.process().err();

  // A browser opener that records the address it was given.
  testing::TempDir bin;
  fs::path opener = bin.path() / "xdg-open";
  // The script appends each of its arguments as a line to a file named opened beside it.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n";
  // owner_all includes the execute bit, so the script can run.
  fs::permissions(opener, fs::perms::owner_all);
  // Put ahead of the rest of PATH, so a lookup of xdg-open finds this script first.
  std::string path = bin.path().string() + ":" + std::getenv("PATH");
  std::string address = "127.0.0.1:" + std::to_string(port);

  // The second copy points at the first one's address; only the "true" run may call the opener.
  for (const char* open : {"false", "true"}) {
    SCOPED_TRACE(std::string("PARKING_OPEN_BROWSER=") + open);
    ParkingServer second = startServer(base.path(),
                  {{"PARKING_ADDR", address}, {"PARKING_OPEN_BROWSER", open}, {"PATH", path}});
    // Finding the first copy ends the second with status 0.
    EXPECT_EQ(second.process().wait(kEndBound), 0) << second.process().err();
    EXPECT_NE(second.process().out().find("level=INFO msg=\"el sistema ya estaba iniciado\" "
                                          "url=http://" +
                                          address + "\n"),
              std::string::npos)
        << second.process().out();
    // The second copy must not log the start line of its own.
    EXPECT_EQ(second.process().out().find(kStartLine), std::string::npos);
  }
  // The opener may finish after the second copy has exited, so its file is polled for up to 10 s.
  EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(bin.path() / "opened"); }, 10s));
  // Exactly one line, the address from the "true" run; a call from the "false" run would add a
  // second.
  EXPECT_EQ(readFile(bin.path() / "opened"), "http://" + address + "\n");

  first.process().signal(SIGTERM);
  EXPECT_EQ(first.process().wait(kEndBound), 0);
}

TEST(Process, APortHeldByAnotherProgramEndsWithStatusOne) {
  testing::TempDir base;
  // This socket holds the port the server is then told to use, so its bind fails.
  auto holder = testing::listenOnLoopback(8);
  std::string address = "127.0.0.1:" + std::to_string(holder.port);
  ParkingServer server = startServer(base.path(), {{"PARKING_ADDR", address}});
  EXPECT_EQ(server.process().wait(kEndBound), 1);
  ::close(holder.fd);
  std::string out = server.process().out();
  EXPECT_NE(
      out.find("level=ERROR msg=\"no se pudo iniciar el servidor\" address=" + address + " error="),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find(kStartLine), std::string::npos);
}

TEST(Process, ALogFolderThatCannotBeMadeEndsWithStatusTwoBeforeAnyLogLine) {
  testing::TempDir base;
  // A file where the database's folders should go, so creating ocupado/datos fails.
  std::ofstream(base.path() / "ocupado") << "un archivo, no una carpeta";
  ParkingServer server = startServer(base.path(), {{"PARKING_DB", "ocupado/datos/parking.db"}});
  // Status 2 with nothing on standard output: start-up ends before the first log line, and
  // standard error names the path.
  EXPECT_EQ(server.process().wait(kEndBound), 2);
  EXPECT_EQ(server.process().out(), "");
  EXPECT_NE(server.process().err().find("ocupado"), std::string::npos) << server.process().err();
}

// A log-in whose body is still on its way when the signal comes.
class SlowLogin {
 public:
  explicit SlowLogin(int port) : conn_(port) {}

  // Sends the head and the first part of the body; the server is then reading it.
  bool begin() {
    // Content-Length announces the whole body but only its first 10 bytes go out, so the server
    // waits for the rest.
    return conn_.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody.substr(0, 10)));
  }
  // Sends the rest of the body, which completes the request.
  bool finish() { return conn_.send(kBody.substr(10)); }
  testing::HTTPConnection& connection() { return conn_; }

 private:
  // A wrong password, so the completed request gets a 401.
  static constexpr std::string_view kBody = R"({"username":"admin","password":"incorrecta"})";
  testing::HTTPConnection conn_;
};

TEST(Process, SIGTERMLetsTheRequestInProgressFinish) {
  testing::TempDir base;
  ParkingServer server = startServer(base.path());
  int port = server.awaitStart();
  ASSERT_GT(port, 0) << server.process().err();

  SlowLogin login(port);
  ASSERT_TRUE(login.begin());
  // The server has taken the slow request once it answers one sent after it.
  ASSERT_TRUE(testing::httpExchange(port, "GET", "/healthz").has_value());
  server.process().signal(SIGTERM);
  // Shutdown has begun once the server stops taking connections.
  ASSERT_TRUE(
      testing::waitUntil([&] { return !testing::HTTPConnection(port).connected(); }, kEndBound));
  // The body is completed only after the server stops taking connections, so the request spans the
  // signal.
  ASSERT_TRUE(login.finish());
  auto answer = login.connection().receive();
  ASSERT_TRUE(answer.has_value());
  // The request in progress is answered in full, even during shutdown.
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "{\"error\":\"usuario o contrasena incorrectos\"}\n");
  EXPECT_EQ(server.process().wait(kEndBound), 0) << server.process().err();
  // A drained request must not log the incomplete-shutdown error.
  EXPECT_EQ(server.process().out().find("apagado incompleto"), std::string::npos);
}

// Here the body is never completed, so shutdown waits out its deadline. The process still exits
// with status 0, but it logs the incomplete-shutdown error with the context deadline error.
TEST(Process, ShutdownGivesUpOnARequestStillRunningAfterEightSeconds) {
  testing::TempDir base;
  ParkingServer server = startServer(base.path());
  int port = server.awaitStart();
  ASSERT_GT(port, 0) << server.process().err();

  SlowLogin login(port);
  ASSERT_TRUE(login.begin());
  ASSERT_TRUE(testing::httpExchange(port, "GET", "/healthz").has_value());
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(kEndBound), 0) << server.process().err();
  EXPECT_NE(server.process().out().find(
                "level=ERROR msg=\"apagado incompleto\" error=\"context deadline exceeded\"\n"),
            std::string::npos)
      << server.process().out();
}

// The binary is copied under two names: with the first name the data folder goes beside the
// executable, with the other it goes under the working folder.
TEST(Process, DataLiesBesideAnExecutableNamedPlazuroElseUnderTheWorkingFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "app");
  fs::create_directories(dir.path() / "cwd");
  fs::copy_file(PARKING_BINARY, dir.path() / "app" / "PLAZURO");
  fs::copy_file(PARKING_BINARY, dir.path() / "app" / "caja");
  struct Case {
    const char* name;
    fs::path dataDir;
  } cases[] = {
      {"PLAZURO", dir.path() / "app" / "data"},
      {"caja", dir.path() / "cwd" / "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started directly rather than through ParkingServer, so PARKING_BASE_DIR stays unset and the
    // server chooses its data folder itself; cwd is the working folder.
    testing::ChildProcess process({(dir.path() / "app" / c.name).string()},
                                  {{"PARKING_ADDR", "127.0.0.1:0"}, {"PARKING_OPEN_BROWSER", "0"}},
                                  dir.path() / "cwd", dir.path());
    ASSERT_TRUE(process.waitForOutput(kStartLine, kStartBound)) << process.err();
    // The database path in the start line shows which folder was chosen.
    EXPECT_NE(process.out().find("database=" + (c.dataDir / "parking.db").string()),
              std::string::npos)
        << process.out();
    // The log is created in the same data folder.
    EXPECT_TRUE(fs::exists(c.dataDir / "parking.log"));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(kEndBound), 0);
  }
}

}  // namespace
}  // namespace parking
