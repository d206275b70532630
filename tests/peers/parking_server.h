#pragma once
// The server executable as a process for robustness tests: its data in a
// base folder of the test's, listening on a free loopback port, never opening
// a browser, with a known administrator password and device key.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "peers/child_process.h"

namespace parking::testing {

inline constexpr const char* kServerAdminPassword = "clave-de-prueba-1";
inline constexpr const char* kServerDeviceKey = "clave-de-equipo-de-prueba";

class ParkingServer {
 public:
  // Starts `binary` over `base`; `env` adds or replaces settings.
  ParkingServer(const std::string& binary, const std::filesystem::path& base,
                std::map<std::string, std::string> env = {});

  ChildProcess& process() { return *process_; }
  // Waits for the start line; the port it announces, 0 when it did not start.
  int awaitStart();
  // The highest resident size of the process so far (VmHWM), in KiB.
  std::optional<long> peakResidentKiB() const;
  std::filesystem::path database() const { return base_ / "data" / "parking.db"; }

 private:
  std::filesystem::path base_;
  std::unique_ptr<ChildProcess> process_;
};

// Logs in as the administrator; the "Cookie: ...\r\n" line of the session,
// empty when the log-in failed.
std::string logInAsAdmin(int port);

}  // namespace parking::testing
