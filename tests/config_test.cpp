// Start-up settings: the environment readers, the defaults, and where the data lies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "parking/config.h"

namespace parking {
namespace {

// Every variable the configuration reads; each test starts with none of them set.
const char* const kVariables[] = {
    "PARKING_ADDR",
    "PARKING_BASE_DIR",
    "PARKING_DB",
    "PARKING_OPEN_BROWSER",
    "PARKING_NAME",
    "PARKING_CURRENCY",
    "PARKING_RATE_CENTS",
    "PARKING_FREE_MINUTES",
    "PARKING_EXIT_GRACE_MINUTES",
    "PARKING_ADMIN_USER",
    "PARKING_ADMIN_PASSWORD",
    "PARKING_DEVICE_API_KEY",
    "PARKING_PRINTER_ADDR",
    "PARKING_BARRIER_MODE",
    "PARKING_ENTRY_BARRIER_URL",
    "PARKING_EXIT_BARRIER_URL",
    "PARKING_BARRIER_METHOD",
    "PARKING_BARRIER_USER",
    "PARKING_BARRIER_PASSWORD",
    "PARKING_BARRIER_BODY",
    "PARKING_ENTRY_CAMERA_URL",
    "PARKING_ENTRY_CAMERA_USER",
    "PARKING_ENTRY_CAMERA_PASSWORD",
    "PARKING_EXIT_CAMERA_URL",
    "PARKING_EXIT_CAMERA_USER",
    "PARKING_EXIT_CAMERA_PASSWORD",
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST_F(ConfigTest, Readers) {
  struct IntCase {
    std::optional<std::string> value;
    int64_t want;
  } ints[] = {
      {std::nullopt, 2000}, {"", 2000},    {" 2500 ", 2500}, {"\t-5\n", -5},
      {"25.00", 2000},      {"abc", 2000}, {"2 500", 2000},  {"99999999999999999999", 2000},
  };
  for (const auto& c : ints) {
    set("PARKING_RATE_CENTS", c.value);
    EXPECT_EQ(envInt("PARKING_RATE_CENTS", 2000), c.want) << c.value.value_or("(unset)");
  }

  struct BoolCase {
    std::optional<std::string> value;
    bool want;
  } bools[] = {
      {std::nullopt, true}, {"0", false}, {"f", false},  {"FALSE", false}, {"False", false},
      {" false ", false},   {"no", true}, {"off", true}, {"fAlSe", true},  {"", true},
  };
  for (const auto& c : bools) {
    set("PARKING_OPEN_BROWSER", c.value);
    EXPECT_EQ(envBool("PARKING_OPEN_BROWSER", true), c.want) << c.value.value_or("(unset)");
  }
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    set("PARKING_OPEN_BROWSER", yes);
    EXPECT_TRUE(envBool("PARKING_OPEN_BROWSER", false)) << yes;
  }

  struct TextCase {
    std::optional<std::string> value;
    std::string want;
  } texts[] = {
      {std::nullopt, "Estacionamiento Central"},
      {"   ", "Estacionamiento Central"},
      {"\u3000Plaza Norte\u00a0", "Plaza Norte"},
  };
  for (const auto& c : texts) {
    set("PARKING_NAME", c.value);
    EXPECT_EQ(env("PARKING_NAME", "Estacionamiento Central"), c.want);
  }
}

TEST_F(ConfigTest, Defaults) {
  set("PARKING_BASE_DIR", "/srv/plaza");
  Config cfg = LoadConfig();
  EXPECT_EQ(cfg.Addr, ":8080");
  EXPECT_EQ(cfg.DBPath, "/srv/plaza/data/parking.db");
  EXPECT_EQ(cfg.LogPath, "/srv/plaza/data/parking.log");
  EXPECT_TRUE(cfg.OpenBrowser);
  EXPECT_EQ(cfg.FacilityName, "Estacionamiento Central");
  EXPECT_EQ(cfg.Currency, "MXN");
  EXPECT_EQ(cfg.RateCents, 2000);
  EXPECT_EQ(cfg.FreeMinutes, 10);
  EXPECT_EQ(cfg.ExitGrace, std::chrono::minutes(15));
  EXPECT_EQ(cfg.AdminUser, "admin");
  EXPECT_EQ(cfg.AdminPassword, "definir-otro-valor");
  EXPECT_EQ(cfg.DeviceAPIKey, "poner-aqui-token-de-equipo");
  EXPECT_EQ(cfg.PrinterAddr, "");
  EXPECT_EQ(cfg.BarrierMode, "simulate");
  EXPECT_EQ(cfg.BarrierMethod, "PUT");
  EXPECT_EQ(cfg.BarrierBody, "<BarrierGate><command>open</command></BarrierGate>");
  EXPECT_EQ(cfg.EntryBarrierURL, "");
  EXPECT_EQ(cfg.EntryCamera.URL, "");
}

TEST_F(ConfigTest, ValuesAreTrimmedCasedOrKeptAsTheirReadingSays) {
  set("PARKING_BASE_DIR", "/srv/plaza");
  set("PARKING_BARRIER_MODE", " HTTP ");
  set("PARKING_BARRIER_METHOD", "post");
  set("PARKING_CURRENCY", "usd");
  set("PARKING_BARRIER_USER", "operador ");
  set("PARKING_BARRIER_PASSWORD", " clave ");
  set("PARKING_ENTRY_CAMERA_URL", " http://10.0.0.7/ ");
  set("PARKING_PRINTER_ADDR", " 10.0.0.9:9100 ");
  set("PARKING_EXIT_BARRIER_URL", " http://10.0.0.8/abrir ");
  set("PARKING_RATE_CENTS", "-300");
  set("PARKING_EXIT_GRACE_MINUTES", "-5");
  Config cfg = LoadConfig();
  EXPECT_EQ(cfg.BarrierMode, "http");
  EXPECT_EQ(cfg.BarrierMethod, "POST");
  EXPECT_EQ(cfg.Currency, "usd");
  EXPECT_EQ(cfg.BarrierUsername, "operador ");
  EXPECT_EQ(cfg.BarrierPassword, " clave ");
  EXPECT_EQ(cfg.EntryCamera.URL, " http://10.0.0.7/ ");
  EXPECT_EQ(cfg.PrinterAddr, "10.0.0.9:9100");
  EXPECT_EQ(cfg.ExitBarrierURL, "http://10.0.0.8/abrir");
  EXPECT_EQ(cfg.RateCents, -300);
  EXPECT_EQ(cfg.ExitGrace, std::chrono::minutes(-5));
}

TEST_F(ConfigTest, ExitGraceBeyondADurationIsHeldAtItsLimit) {
  for (const char* minutes : {"9223372036854775807", "-9223372036854775808"}) {
    set("PARKING_EXIT_GRACE_MINUTES", minutes);
    Duration grace = LoadConfig().ExitGrace;
    EXPECT_GT(std::chrono::abs(grace), std::chrono::hours(24 * 365 * 250)) << minutes;
    EXPECT_EQ(grace > Duration::zero(), minutes[0] != '-');
  }
}

TEST_F(ConfigTest, DatabaseAndLogPaths) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> db;
    std::string wantDB;
    std::string wantLog;
  } cases[] = {
      {"/srv/plaza", "datos/caja.db", "/srv/plaza/datos/caja.db", "/srv/plaza/datos/parking.log"},
      {"/srv/plaza/", std::nullopt, "/srv/plaza/data/parking.db", "/srv/plaza/data/parking.log"},
      {" /srv/plaza ", " ./datos/../caja.db ", "/srv/plaza/caja.db", "/srv/plaza/parking.log"},
      {"/srv/plaza", "/var/lib/caja.db", "/var/lib/caja.db", "/var/lib/parking.log"},
      {"relativo", std::nullopt, cwd + "/relativo/data/parking.db",
       cwd + "/relativo/data/parking.log"},
      {"   ", std::nullopt, cwd + "/data/parking.db", cwd + "/data/parking.log"},
  };
  for (const auto& c : cases) {
    set("PARKING_BASE_DIR", c.base);
    set("PARKING_DB", c.db);
    Config cfg = LoadConfig();
    EXPECT_EQ(cfg.DBPath, c.wantDB) << c.base.value_or("") << " " << c.db.value_or("");
    EXPECT_EQ(cfg.LogPath, c.wantLog) << c.base.value_or("") << " " << c.db.value_or("");
  }
}

TEST_F(ConfigTest, BaseDirectoryRules) {
  struct Case {
    std::string configured;
    std::string executable;
    std::string workingDir;
    std::string want;
  } cases[] = {
      {"/srv/plaza", "/opt/app/plazuro", "/home/caja", "/srv/plaza"},
      {"/srv/./plaza/", "", "/home/caja", "/srv/plaza"},
      {"rel/../datos", "/opt/app/plazuro", "/home/caja", "/home/caja/datos"},
      {"rel", "/opt/app/plazuro", "", "/opt/app"},
      {"", "/opt/app/plazuro", "/home/caja", "/opt/app"},
      {"", "/opt/app/PLAZURO", "/home/caja", "/opt/app"},
      {"", "/opt/app/Plazuro", "/home/caja", "/opt/app"},
#ifndef _WIN32
      {"", "/opt/app/plazuro.exe", "/home/caja", "/home/caja"},
#endif
      {"", "/opt/app/parking", "/home/caja", "/home/caja"},
      {"", "/opt/app/plazuro2", "/home/caja", "/home/caja"},
      {"", "", "/home/caja", "/home/caja"},
      {"", "/opt/app/parking", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveBaseDir(c.configured, c.executable, c.workingDir), c.want)
        << c.configured << " | " << c.executable << " | " << c.workingDir;
  }
}

}  // namespace
}  // namespace parking
