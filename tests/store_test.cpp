// The store's database: schema, upgrade of older files, bootstrap, and the
// stays, payments and events kept in it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parking/password.h"
#include "parking/store.h"
#include "support.h"

namespace parking {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A second connection to a database file, to look at and prepare rows
// behind the store's back.
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << " in " << sql;
    sqlite3_free(message);
  }

  // Every row as text; NULL reads as "NULL".
  Rows query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << " in " << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(text != nullptr ? text : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string value(const std::string& sql) {
    auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  // Every row of every table, to compare two states of the database.
  Rows dump() {
    Rows all;
    for (const auto& table : query("SELECT name FROM sqlite_master WHERE type='table' "
                                   "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
      all.push_back({"table", table[0]});
      for (auto& row : query("SELECT * FROM " + table[0] + " ORDER BY 1")) {
        all.push_back(std::move(row));
      }
    }
    return all;
  }

 private:
  sqlite3* db_ = nullptr;
};

Config testConfig() {
  Config cfg;
  cfg.FacilityName = "Estacionamiento Centro";
  cfg.Currency = "MXN";
  cfg.RateCents = 2000;
  cfg.FreeMinutes = 15;
  cfg.ExitGrace = std::chrono::seconds(15 * 60 + 59);
  cfg.AdminUser = "Admin";
  cfg.AdminPassword = "clave-de-prueba";
  cfg.BarrierMode = "simulate";
  cfg.EntryBarrierURL = "http://10.0.0.2/abrir";
  cfg.ExitBarrierURL = "http://10.0.0.3/abrir";
  cfg.BarrierMethod = "put";
  cfg.BarrierUsername = "pluma";
  cfg.BarrierPassword = "secreto";
  cfg.BarrierBody = "<abrir/>";
  cfg.EntryCamera.URL = "http://10.0.0.4/eventos";
  cfg.EntryCamera.Username = "cam";
  cfg.EntryCamera.Password = "c1";
  cfg.ExitCamera.URL = "http://10.0.0.5/eventos";
  cfg.ExitCamera.Username = "cam";
  cfg.ExitCamera.Password = "c2";
  return cfg;
}

std::unique_ptr<Store> openStore(const std::filesystem::path& path, const Config& cfg) {
  auto store = Store::Open(path.string(), &cfg);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? std::move(*store) : nullptr;
}

// The column names of a table, in order.
std::vector<std::string> columns(RawDB& raw, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : raw.query("SELECT name FROM pragma_table_info('" + table + "')")) {
    names.push_back(row[0]);
  }
  return names;
}

TEST(StoreOpen, CreatesAndSeedsANewDatabase) {
  testing::TempDir dir;
  auto path = dir.path() / "datos" / "nuevo" / "parking.db";
  Config cfg = testConfig();
  cfg.PrinterAddr = " 10.0.0.9:9100 ";
  ASSERT_NE(openStore(path, cfg), nullptr);
  RawDB raw(path);

  EXPECT_EQ(raw.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY type, name"),
            (Rows{{"index", "idx_events_created_at"},
                  {"index", "idx_payments_paid_at"},
                  {"index", "idx_sessions_entry"},
                  {"index", "idx_sessions_plate_status"},
                  {"table", "app_settings"},
                  {"table", "barriers"},
                  {"table", "cash_cuts"},
                  {"table", "parking_events"},
                  {"table", "parking_sessions"},
                  {"table", "payments"},
                  {"table", "users"}}));
  EXPECT_EQ(columns(raw, "payments").back(), "cashier_name");
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");

  EXPECT_EQ(raw.query("SELECT key, value FROM app_settings ORDER BY key"),
            (Rows{{"currency", "MXN"},
                  {"exit_grace_minutes", "15"},
                  {"facility_name", "Estacionamiento Centro"},
                  {"free_minutes", "15"},
                  {"rate_cents", "2000"}}));

  auto users = raw.query("SELECT id, username, display_name, role, active, password_hash FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0][0].size(), 24u);
  EXPECT_EQ(users[0][0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((std::vector(users[0].begin() + 1, users[0].end() - 1)),
            (std::vector<std::string>{"admin", "Administrador", "admin", "1"}));
  EXPECT_TRUE(checkPassword(users[0][5], "clave-de-prueba"));

  EXPECT_EQ(raw.query("SELECT id, name, direction, mode, endpoint, method, request_body, "
                      "username, password, camera_url, camera_username, camera_password, "
                      "printer_mode, printer_addr, enabled FROM barriers ORDER BY id"),
            (Rows{{"entry-main", "Entrada principal", "entry", "simulate",
                   "http://10.0.0.2/abrir", "PUT", "<abrir/>", "pluma", "secreto",
                   "http://10.0.0.4/eventos", "cam", "c1", "network", "10.0.0.9:9100", "1"},
                  {"exit-main", "Salida principal", "exit", "simulate", "http://10.0.0.3/abrir",
                   "PUT", "<abrir/>", "pluma", "secreto", "http://10.0.0.5/eventos", "cam", "c2",
                   "none", "", "1"}}));

  EXPECT_EQ(raw.query("SELECT updated_at FROM app_settings UNION SELECT created_at FROM users "
                      "UNION SELECT updated_at FROM users UNION SELECT created_at FROM barriers "
                      "UNION SELECT updated_at FROM barriers")
                .size(),
            1u);
}

TEST(StoreOpen, EntryPrinterIsSimulatedWithoutAnAddress) {
  for (const char* addr : {"", " \t "}) {
    testing::TempDir dir;
    Config cfg = testConfig();
    cfg.PrinterAddr = addr;
    ASSERT_NE(openStore(dir.path() / "parking.db", cfg), nullptr);
    RawDB raw(dir.path() / "parking.db");
    EXPECT_EQ(raw.value("SELECT printer_mode FROM barriers WHERE id='entry-main'"), "simulate")
        << '"' << addr << '"';
  }
}

TEST(StoreOpen, LaterStartKeepsStoredSettingsUsersAndLanes) {
  testing::TempDir dir;
  auto path = dir.path() / "parking.db";
  ASSERT_NE(openStore(path, testConfig()), nullptr);
  Rows before = RawDB(path).dump();

  Config changed = testConfig();
  changed.FacilityName = "Otro nombre";
  changed.AdminUser = "otro";
  changed.BarrierMode = "http";
  changed.PrinterAddr = "10.0.0.9:9100";
  ASSERT_NE(openStore(path, changed), nullptr);
  EXPECT_EQ(RawDB(path).dump(), before);
}

TEST(StoreOpen, DefaultLanesReturnOnlyWhenNoLaneIsLeft) {
  testing::TempDir dir;
  auto path = dir.path() / "parking.db";
  ASSERT_NE(openStore(path, testConfig()), nullptr);
  RawDB raw(path);

  raw.exec("DELETE FROM barriers");
  ASSERT_NE(openStore(path, testConfig()), nullptr);
  EXPECT_EQ(raw.query("SELECT id FROM barriers ORDER BY id"), (Rows{{"entry-main"}, {"exit-main"}}));

  raw.exec("DELETE FROM barriers; INSERT INTO barriers(id, name, direction, mode, created_at, "
           "updated_at) VALUES('barrier-0011223344556677', 'Lateral', 'entry', 'simulate', "
           "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  ASSERT_NE(openStore(path, testConfig()), nullptr);
  EXPECT_EQ(raw.query("SELECT id FROM barriers"), (Rows{{"barrier-0011223344556677"}}));
}

TEST(StoreOpen, UpgradesADatabaseWithoutDeviceColumnsOnce) {
  testing::TempDir dir;
  auto path = dir.path() / "parking.db";
  {
    RawDB old(path);
    old.exec(R"sql(
      CREATE TABLE payments (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,
        amount_cents INTEGER NOT NULL, method TEXT NOT NULL, reference TEXT NOT NULL DEFAULT '',
        paid_at TEXT NOT NULL);
      INSERT INTO payments(session_id, amount_cents, method, paid_at)
        VALUES('s1', 2000, 'cash', '2025-01-01T10:00:00Z');
      CREATE TABLE barriers (id TEXT PRIMARY KEY, name TEXT NOT NULL,
        direction TEXT NOT NULL CHECK(direction IN ('entry','exit')),
        mode TEXT NOT NULL CHECK(mode IN ('simulate','http')), endpoint TEXT NOT NULL DEFAULT '',
        method TEXT NOT NULL DEFAULT 'PUT', request_body TEXT NOT NULL DEFAULT '',
        username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '',
        enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO barriers(id, name, direction, mode, created_at, updated_at) VALUES
        ('entry-main', 'Entrada', 'entry', 'simulate', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
        ('exit-main', 'Salida', 'exit', 'simulate', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
        ('barrier-00aa00aa00aa00aa', 'Salida 2', 'exit', 'http', '2025-01-01T00:00:00Z',
         '2025-01-01T00:00:00Z'),
        ('barrier-11bb11bb11bb11bb', 'Entrada 2', 'entry', 'http', '2025-01-01T00:00:00Z',
         '2025-01-01T00:00:00Z');
    )sql");
  }
  Config cfg = testConfig();
  cfg.PrinterAddr = "10.0.0.9:9100";
  ASSERT_NE(openStore(path, cfg), nullptr);
  RawDB raw(path);

  EXPECT_EQ(columns(raw, "payments").back(), "cashier_name");
  EXPECT_EQ(raw.query("SELECT amount_cents, cashier_name FROM payments"), (Rows{{"2000", ""}}));
  EXPECT_EQ(raw.query("SELECT id, camera_url, camera_username, camera_password, printer_mode, "
                      "printer_addr, updated_at FROM barriers ORDER BY id"),
            (Rows{{"barrier-00aa00aa00aa00aa", "", "", "", "none", "", "2025-01-01T00:00:00Z"},
                  {"barrier-11bb11bb11bb11bb", "", "", "", "simulate", "", "2025-01-01T00:00:00Z"},
                  {"entry-main", "http://10.0.0.4/eventos", "cam", "c1", "network",
                   "10.0.0.9:9100", "2025-01-01T00:00:00Z"},
                  {"exit-main", "http://10.0.0.5/eventos", "cam", "c2", "none", "",
                   "2025-01-01T00:00:00Z"}}));

  Rows upgraded = raw.dump();
  Config other = testConfig();
  other.EntryCamera.URL = "http://10.9.9.9/otra";
  ASSERT_NE(openStore(path, other), nullptr);
  EXPECT_EQ(raw.dump(), upgraded);
}

TEST(StoreOpen, InvalidBarrierModeFailsWithoutWritingALane) {
  testing::TempDir dir;
  auto path = dir.path() / "parking.db";
  Config cfg = testConfig();
  cfg.BarrierMode = "manual";
  auto store = Store::Open(path.string(), &cfg);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message().find("CHECK constraint failed"), std::string::npos)
      << store.error().message();
  EXPECT_EQ(RawDB(path).value("SELECT COUNT(*) FROM barriers"), "0");
}

TEST(StoreOpen, AdministratorPasswordOverBcryptLimitFails) {
  testing::TempDir dir;
  Config cfg = testConfig();
  cfg.AdminPassword = std::string(73, 'x');
  auto store = Store::Open((dir.path() / "parking.db").string(), &cfg);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(StoreOpen, MemoryDatabaseCreatesNoFile) {
  testing::TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Config cfg = testConfig();
  auto store = Store::Open(":memory:", &cfg);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, PathUnderAFileFails) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "ocupado") << "no soy un directorio";
  auto store = Store::Open((dir.path() / "ocupado" / "parking.db").string(), nullptr);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message().find("mkdir"), std::string::npos) << store.error().message();
}

}  // namespace
}  // namespace parking
