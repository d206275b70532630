#include "peers/parking_server.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "peers/http_loopback.h"

namespace parking::testing {

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

ParkingServer::ParkingServer(const std::string& binary, const std::filesystem::path& base,
                             std::map<std::string, std::string> env)
    : base_(base) {
  static int runs = 0;
  const auto out = base / ("run-" + std::to_string(++runs));
  std::filesystem::create_directories(out);
  env.try_emplace("PARKING_BASE_DIR", base.string());
  env.try_emplace("PARKING_ADDR", "127.0.0.1:0");
  env.try_emplace("PARKING_OPEN_BROWSER", "false");
  env.try_emplace("PARKING_ADMIN_PASSWORD", kServerAdminPassword);
  env.try_emplace("PARKING_DEVICE_API_KEY", kServerDeviceKey);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, env, base,
                                            out);
}

int ParkingServer::awaitStart() {
  if (!process_->waitForOutput("msg=\"sistema de estacionamiento iniciado\"", 60s)) return 0;
  std::smatch port;
  const std::string out = process_->out();
  if (!std::regex_search(out, port, std::regex(R"(url=http://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(port[1]);
}

std::optional<long> ParkingServer::peakResidentKiB() const {
  const std::string status = readFile("/proc/" + std::to_string(process_->pid()) + "/status");
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status.substr(at + 6));
}

std::string logInAsAdmin(int port) {
  auto answer = httpExchange(port, "POST", "/api/login",
                             std::string(R"({"username":"admin","password":")") +
                                 kServerAdminPassword + "\"}");
  if (!answer || answer->status != 200) return {};
  const std::string cookie = answer->header("Set-Cookie");
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

}  // namespace parking::testing
