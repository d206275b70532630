#pragma once
// Start-up settings, read once from the environment with built-in defaults.
#include <cstdint>
#include <string>

#include "parking/timefmt.h"

namespace parking {

// Connection data of one LPR camera.
struct CameraConfig {
  std::string URL;
  std::string Username;
  std::string Password;
  std::string Lane;       // lane identifier the camera serves
  std::string Direction;  // "entry" or "exit"
};

// The administrator password used when PARKING_ADMIN_PASSWORD is unset.
inline constexpr const char* kDefaultAdminPassword = "definir-otro-valor";

struct Config {
  std::string Addr;
  std::string DBPath;
  std::string LogPath;
  bool OpenBrowser = true;
  std::string FacilityName;
  std::string Currency;
  int64_t RateCents = 0;
  int64_t FreeMinutes = 0;
  Duration ExitGrace{};
  std::string AdminUser;
  std::string AdminPassword;
  std::string DeviceAPIKey;
  std::string PrinterAddr;
  std::string BarrierMode;
  std::string EntryBarrierURL;
  std::string ExitBarrierURL;
  std::string BarrierMethod;
  std::string BarrierUsername;
  std::string BarrierPassword;
  std::string BarrierBody;
  CameraConfig EntryCamera;
  CameraConfig ExitCamera;
};

// Reads every setting from the environment; never fails (defaults instead).
Config LoadConfig();

// The folder that holds the data, the log and the tickets.
std::string runtimeBaseDir();

// The base-directory rules over their inputs: the trimmed PARKING_BASE_DIR
// value, the running executable's path and the current directory (each empty
// when unknown).
std::string resolveBaseDir(const std::string& configured, const std::string& executable,
                           const std::string& workingDir);

// Environment readers; each trims the value and falls back when it is empty
// or unreadable.
std::string env(const char* key, const std::string& fallback);
int64_t envInt(const char* key, int64_t fallback);
bool envBool(const char* key, bool fallback);

// The whole minutes of a duration, fraction dropped.
int64_t wholeMinutes(Duration d);

}  // namespace parking
