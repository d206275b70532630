/*
 * Builds the start-up Config from environment variables, each read through env, envInt or envBool,
 * which trim it and fall back to a built-in default when it is empty or unparsable. The base
 * folder comes from PARKING_BASE_DIR, else the running executable's folder when its file name
 * passes isProgramName, else the current directory. The database path is placed under that folder
 * unless it is given as absolute, and the log file sits beside the database. Paths are normalised
 * lexically without touching the filesystem.
 */
#include "parking/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "parking/text.h"

namespace parking {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to an empty value both read as empty, so callers cannot tell them
// apart.
std::string rawEnv(const char* key) {
  const char* value = std::getenv(key);
  return value ? std::string(value) : std::string();
}

// The executable's own name rule: on Windows the program is plazuro.exe; where
// executables carry no extension it is the bare name.
bool isProgramName(const std::string& fileName) {
#ifdef _WIN32
  return toLower(fileName) == "plazuro.exe";
#else
  return toLower(fileName) == "plazuro";
#endif
}

fs::path executablePath() {
  std::error_code ec;
  // Where /proc/self/exe is missing or unreadable the error code is set and an empty path comes
  // back, which resolveBaseDir treats as an unknown executable.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

// Lexically cleaned ("." and ".." resolved, separators unified), without a
// trailing separator except for the root itself.
std::string cleanPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  // Example: "a/b/" normalises to "a/b/" with an empty filename, so parent_path gives "a/b"; the
  // root "/" has no relative path and is kept as it is.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  // An empty path is returned as ".".
  return clean.empty() ? "." : clean.string();
}

std::string joinClean(const std::string& base, const fs::path& rest) {
  return cleanPath(fs::path(base) / rest);
}

// A number of minutes as a duration, held at the largest magnitude a duration
// can carry instead of overflowing.
Duration minutesDuration(int64_t minutes) {
  // The largest whole number of minutes Duration::max() can hold; a larger configured value is
  // clamped to it instead of wrapping.
  constexpr int64_t limit =
      std::chrono::duration_cast<std::chrono::minutes>(Duration::max()).count();
  return std::chrono::minutes(std::clamp(minutes, -limit, limit));
}

}  // namespace

std::string env(const char* key, const std::string& fallback) {
  // A value of only whitespace counts as empty and yields the fallback.
  std::string value = trimSpace(rawEnv(key));
  return value.empty() ? fallback : value;
}

int64_t envInt(const char* key, int64_t fallback) {
  // Any text that parseInt64 rejects yields the fallback rather than zero.
  auto value = parseInt64(trimSpace(rawEnv(key)));
  return value ? *value : fallback;
}

bool envBool(const char* key, bool fallback) {
  std::string value = trimSpace(rawEnv(key));
  // Only these six spellings per answer are recognised; anything else, such as "yes" or "on",
  // yields the fallback.
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    return false;
  }
  return fallback;
}

int64_t wholeMinutes(Duration d) {
  // duration_cast truncates toward zero: 90 seconds gives 1, and -90 seconds gives -1.
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

std::string resolveBaseDir(const std::string& configured, const std::string& executable,
                           const std::string& workingDir) {
  // A relative setting with no known working directory is ignored, and the executable rule applies
  // instead.
  if (!configured.empty()) {
    fs::path path(configured);
    if (path.is_absolute()) return cleanPath(path);
    if (!workingDir.empty()) return cleanPath(fs::path(workingDir) / path);
  }
  fs::path exe(executable);
  // Under any other executable name, such as a test runner, the working directory is used instead.
  if (!executable.empty() && isProgramName(exe.filename().string())) {
    return cleanPath(exe.parent_path());
  }
  // The working directory is returned uncleaned, unlike the other branches.
  if (!workingDir.empty()) return workingDir;
  return ".";
}

std::string runtimeBaseDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A failed current_path passes an empty working directory, so the chain can end at ".".
  return resolveBaseDir(trimSpace(rawEnv("PARKING_BASE_DIR")), executablePath().string(),
                        ec ? std::string() : cwd.string());
}

Config LoadConfig() {
  Config cfg;
  cfg.Addr = env("PARKING_ADDR", ":8080");
  std::string base = runtimeBaseDir();
  std::string db = trimSpace(rawEnv("PARKING_DB"));
  if (db.empty()) {
    cfg.DBPath = joinClean(base, fs::path("data") / "parking.db");
  } else if (fs::path(db).is_absolute()) {
    // An absolute PARKING_DB is used as given, without cleaning; a relative one is joined under
    // the base folder.
    cfg.DBPath = db;
  } else {
    cfg.DBPath = joinClean(base, db);
  }
  // The log sits in the database's folder: with the default, base/data/parking.db gives
  // base/data/parking.log.
  cfg.LogPath = joinClean(fs::path(cfg.DBPath).parent_path().string(), "parking.log");
  cfg.OpenBrowser = envBool("PARKING_OPEN_BROWSER", true);
  cfg.FacilityName = env("PARKING_NAME", "Estacionamiento Central");
  cfg.Currency = env("PARKING_CURRENCY", "MXN");
  cfg.RateCents = envInt("PARKING_RATE_CENTS", 2000);
  cfg.FreeMinutes = envInt("PARKING_FREE_MINUTES", 10);
  cfg.ExitGrace = minutesDuration(envInt("PARKING_EXIT_GRACE_MINUTES", 15));
  cfg.AdminUser = env("PARKING_ADMIN_USER", "admin");
  cfg.AdminPassword = env("PARKING_ADMIN_PASSWORD", kDefaultAdminPassword);
  cfg.DeviceAPIKey = env("PARKING_DEVICE_API_KEY", "poner-aqui-token-de-equipo");
  cfg.PrinterAddr = trimSpace(rawEnv("PARKING_PRINTER_ADDR"));
  cfg.BarrierMode = toLower(env("PARKING_BARRIER_MODE", "simulate"));
  cfg.EntryBarrierURL = trimSpace(rawEnv("PARKING_ENTRY_BARRIER_URL"));
  cfg.ExitBarrierURL = trimSpace(rawEnv("PARKING_EXIT_BARRIER_URL"));
  cfg.BarrierMethod = toUpper(env("PARKING_BARRIER_METHOD", "PUT"));
  // Credentials and camera fields are read untrimmed, so surrounding spaces stay part of the
  // value.
  cfg.BarrierUsername = rawEnv("PARKING_BARRIER_USER");
  cfg.BarrierPassword = rawEnv("PARKING_BARRIER_PASSWORD");
  cfg.BarrierBody =
      env("PARKING_BARRIER_BODY", "<BarrierGate><command>open</command></BarrierGate>");
  // Lane and Direction of both cameras stay empty here.
  cfg.EntryCamera.URL = rawEnv("PARKING_ENTRY_CAMERA_URL");
  cfg.EntryCamera.Username = rawEnv("PARKING_ENTRY_CAMERA_USER");
  cfg.EntryCamera.Password = rawEnv("PARKING_ENTRY_CAMERA_PASSWORD");
  cfg.ExitCamera.URL = rawEnv("PARKING_EXIT_CAMERA_URL");
  cfg.ExitCamera.Username = rawEnv("PARKING_EXIT_CAMERA_USER");
  cfg.ExitCamera.Password = rawEnv("PARKING_EXIT_CAMERA_PASSWORD");
  return cfg;
}

}  // namespace parking
