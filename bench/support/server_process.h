#pragma once
// The server executable run as a child process for the benchmarks: its data
// in its own folder, listening on a free loopback port, its output in files.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace bench {

// The administrator and device key every benchmark server starts with.
inline constexpr const char* kAdminPassword = "clave-de-carga-1";
inline constexpr const char* kDeviceKey = "clave-de-equipo-de-carga";

struct Memory {
  long residentKiB = 0;  // VmRSS
  long peakKiB = 0;      // VmHWM
};

class ServerProcess {
 public:
  // Starts `binary` with its data under `dataDir` (database `dataDir`/data/parking.db
  // unless `env` names PARKING_DB) and `env` over the settings above; waits up to
  // 60 s for it to announce its address.
  ServerProcess(const std::string& binary, const std::filesystem::path& dataDir,
                const std::map<std::string, std::string>& env = {});
  // Stops the process (SIGTERM, then SIGKILL after 10 s) if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // 0 when it did not start or announce its port.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::optional<Memory> memory() const;
  // Processor time used so far, user and system, in seconds.
  std::optional<double> cpuSeconds() const;
  // Sends SIGTERM and waits for the end; the exit status.
  std::optional<int> stop();
  // Ends the process at once with SIGKILL.
  void kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The parking executable built beside the benchmarks, unless PARKING_BINARY names another.
std::string serverBinary();

}  // namespace bench
