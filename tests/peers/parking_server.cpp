/*
 * Runs the server executable as a child process and reads its state from outside. The constructor
 * fills in every setting the caller left out and starts the process with a fresh output folder.
 * awaitStart then scans the output for the start line and the port it announces, memory and
 * cpuSeconds read the process's /proc files while it runs, and the destructor stops it.
 * logInAsAdmin talks HTTP to a started server and turns its session cookie into a request header
 * line.
 */
#include "peers/parking_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "peers/http_connection.h"

namespace parking::testing {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, which memory() takes to mean the process is
// gone.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// "VmRSS:     1234 kB" as 1234.
long statusValue(const std::string& status, const std::string& name) {
  // Only the first "name:" counts, and 0 stands for a missing field. For "VmRSS:     1234 kB"
  // strtol skips the blanks and stops at " kB", giving 1234.
  const std::size_t at = status.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

}  // namespace

ParkingServer::ParkingServer(const std::string& binary, const std::filesystem::path& base,
                             std::map<std::string, std::string> env, Credentials credentials)
    : base_(base) {
  // The counter is shared by every server in the test process, so servers on the same base get
  // run-1, run-2 and so on as separate output folders.
  static int runs = 0;
  const auto out = base / ("run-" + std::to_string(++runs));
  std::filesystem::create_directories(out);
  // try_emplace keeps the caller's values; these entries only fill gaps.
  env.try_emplace("PARKING_BASE_DIR", base.string());
  // Port 0 lets the system choose; awaitStart reads the chosen port from the output.
  env.try_emplace("PARKING_ADDR", "127.0.0.1:0");
  env.try_emplace("PARKING_OPEN_BROWSER", "false");
  // With BuiltIn the password and device key stay unset, so the server uses its own.
  if (credentials == Credentials::Known) {
    env.try_emplace("PARKING_ADMIN_PASSWORD", kServerAdminPassword);
    env.try_emplace("PARKING_DEVICE_API_KEY", kServerDeviceKey);
  }
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, env, base,
                                            out);
}

ParkingServer::~ParkingServer() { process_->stop(10s); }

int ParkingServer::awaitStart() {
  // Returns 0 when the start line does not show up within 60 s.
  if (!process_->waitForOutput("msg=\"sistema de estacionamiento iniciado\"", 60s)) return 0;
  std::smatch port;
  const std::string out = process_->out();
  // The first loopback URL anywhere in the output; group 1 holds its digits.
  if (!std::regex_search(out, port, std::regex(R"(url=http://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(port[1]);
}

std::string ParkingServer::procFile(const char* name) const {
  return readFile("/proc/" + std::to_string(process_->pid()) + "/" + name);
}

std::optional<Memory> ParkingServer::memory() const {
  const std::string status = procFile("status");
  // An unreadable status file, for instance after the process has ended, gives no value.
  if (status.empty()) return std::nullopt;
  return Memory{statusValue(status, "VmRSS"), statusValue(status, "VmHWM")};
}

std::optional<double> ParkingServer::cpuSeconds() const {
  // The fields after the command name, which is in parentheses and may hold blanks.
  const std::string stat = procFile("stat");
  // The last ')' is searched for because the command name may itself hold parentheses; close + 2
  // skips ") ".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // utime and stime are the 14th and 15th fields of the line, 12th and 13th here.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) user = std::stol(field);
    if (i == 13) system = std::stol(field);
  }
  // Clock ticks into seconds: 250 ticks at 100 per second give 2.5.
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

std::string logInAsAdmin(int port) {
  auto answer = httpExchange(port, "POST", "/api/login",
                             std::string(R"({"username":"admin","password":")") +
                                 kServerAdminPassword + "\"}");
  // A failed exchange or any status but 200 gives the empty string.
  if (!answer || answer->status != 200) return {};
  const std::string cookie = answer->header("Set-Cookie");
  if (cookie.empty()) return {};
  // Only name=value before the first ';' is kept: "sid=abc; Path=/; HttpOnly" becomes "Cookie:
  // sid=abc\r\n".
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

}  // namespace parking::testing
