#pragma once
// The server executable as a child process for the robustness tests and the
// benchmarks: its data in a base folder of the caller's, listening on a free
// loopback port, never opening a browser, with a known administrator password
// and device key unless the caller wants the built-in ones.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "peers/child_process.h"

namespace parking::testing {

inline constexpr const char* kServerAdminPassword = "clave-de-prueba-1";
inline constexpr const char* kServerDeviceKey = "clave-de-equipo-de-prueba";

enum class Credentials { Known, BuiltIn };

struct Memory {
  long residentKiB = 0;  // VmRSS
  long peakKiB = 0;      // VmHWM
};

class ParkingServer {
 public:
  // Starts `binary` over `base`; `env` adds or replaces settings.
  ParkingServer(const std::string& binary, const std::filesystem::path& base,
                std::map<std::string, std::string> env = {},
                Credentials credentials = Credentials::Known);
  // Stops a process still running with SIGTERM, and SIGKILL after 10 s.
  ~ParkingServer();
  ParkingServer(const ParkingServer&) = delete;
  ParkingServer& operator=(const ParkingServer&) = delete;

  ChildProcess& process() { return *process_; }
  // Waits for the start line; the port it announces, 0 when it did not start.
  int awaitStart();
  std::optional<Memory> memory() const;
  // Processor time used so far, user and system, in seconds.
  std::optional<double> cpuSeconds() const;
  std::filesystem::path database() const { return base_ / "data" / "parking.db"; }

 private:
  std::string procFile(const char* name) const;

  std::filesystem::path base_;
  std::unique_ptr<ChildProcess> process_;
};

// Logs in as the administrator; the "Cookie: ...\r\n" line of the session,
// empty when the log-in failed.
std::string logInAsAdmin(int port);

}  // namespace parking::testing
