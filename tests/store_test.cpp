// The store's database: schema, upgrade of older files, bootstrap, and the
// stays, payments and events kept in it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parking/password.h"
#include "parking/store.h"
#include "store_fixture.h"
#include "support.h"

namespace parking {
namespace {

using testing::RawDB;
using Rows = RawDB::Rows;

Config testConfig() {
  Config cfg;
  cfg.FacilityName = "Estacionamiento Centro";
  cfg.Currency = "MXN";
  cfg.RateCents = 2000;
  cfg.FreeMinutes = 15;
  // Fifteen minutes and 59 seconds: the seeded exit_grace_minutes setting reads "15", so the
  // seconds below a full minute are dropped rather than rounded up.
  cfg.ExitGrace = std::chrono::seconds(15 * 60 + 59);
  cfg.AdminUser = "Admin";
  cfg.AdminPassword = "clave-de-prueba";
  cfg.BarrierMode = "simulate";
  cfg.EntryBarrierURL = "http://10.0.0.2/abrir";
  cfg.ExitBarrierURL = "http://10.0.0.3/abrir";
  // Given in lower case on purpose; both seeded lanes store the method as "PUT".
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

// Opening with a config lets a new file be seeded. On failure this records a non-fatal test
// failure and returns nullptr, which callers check with ASSERT_NE. The error is only read when
// opening failed.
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
  // Neither parent folder exists yet, so Open has to create the whole chain before it can create
  // the file.
  auto path = dir.path() / "datos" / "nuevo" / "parking.db";
  Config cfg = testConfig();
  // The surrounding spaces are trimmed: the entry lane below stores the address without them.
  cfg.PrinterAddr = " 10.0.0.9:9100 ";
  ASSERT_NE(openStore(path, cfg), nullptr);
  RawDB raw(path);

  // The sqlite_% filter leaves out SQLite's own tables, such as the one AUTOINCREMENT creates.
  // Sorting by type and then name gives every index first and then every table, each
  // alphabetically.
  EXPECT_EQ(raw.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY type, name"),
            (Rows{{"index", "idx_events_created_at"},
                  {"index", "idx_payments_paid_at"},
                  {"index", "idx_sessions_entry"},
                  {"index", "idx_sessions_exit"},
                  {"index", "idx_sessions_plate_status"},
                  {"index", "idx_sessions_status"},
                  {"table", "app_settings"},
                  {"table", "barriers"},
                  {"table", "cash_cuts"},
                  {"table", "parking_events"},
                  {"table", "parking_sessions"},
                  {"table", "payments"},
                  {"table", "users"}}));
  // cashier_name is the last payments column, in the same place the upgrade test expects it, so
  // new and upgraded files end alike.
  EXPECT_EQ(columns(raw, "payments").back(), "cashier_name");
  // WAL mode is stored in the file itself, so this second connection reports it too.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");

  // Five settings are seeded. The exit grace is whole minutes: 959 seconds becomes "15".
  EXPECT_EQ(raw.query("SELECT key, value FROM app_settings ORDER BY key"),
            (Rows{{"currency", "MXN"},
                  {"exit_grace_minutes", "15"},
                  {"facility_name", "Estacionamiento Centro"},
                  {"free_minutes", "15"},
                  {"rate_cents", "2000"}}));

  auto users =
      raw.query("SELECT id, username, display_name, role, active, password_hash FROM users");
  ASSERT_EQ(users.size(), 1u);
  // The id is 24 lowercase hexadecimal characters.
  EXPECT_EQ(users[0][0].size(), 24u);
  EXPECT_EQ(users[0][0].find_first_not_of("0123456789abcdef"), std::string::npos);
  // This compares the columns between id and password_hash. The username "Admin" is stored as
  // "admin", and the user is active with the admin role.
  EXPECT_EQ((std::vector(users[0].begin() + 1, users[0].end() - 1)),
            (std::vector<std::string>{"admin", "Administrador", "admin", "1"}));
  // The hash is verified with checkPassword instead of being compared as text.
  EXPECT_TRUE(checkPassword(users[0][5], "clave-de-prueba"));

  // Two default lanes are seeded. Each lane gets its own camera from the config, while the barrier
  // endpoint, body and credentials are shared. Only the entry lane has a network printer, and it
  // stores the trimmed address. The exit lane gets printer mode "none" with an empty address.
  EXPECT_EQ(raw.query("SELECT id, name, direction, mode, endpoint, method, request_body, "
                      "username, password, camera_url, camera_username, camera_password, "
                      "printer_mode, printer_addr, enabled FROM barriers ORDER BY id"),
            (Rows{{"entry-main", "Entrada principal", "entry", "simulate", "http://10.0.0.2/abrir",
                   "PUT", "<abrir/>", "pluma", "secreto", "http://10.0.0.4/eventos", "cam", "c1",
                   "network", "10.0.0.9:9100", "1"},
                  {"exit-main", "Salida principal", "exit", "simulate", "http://10.0.0.3/abrir",
                   "PUT", "<abrir/>", "pluma", "secreto", "http://10.0.0.5/eventos", "cam", "c2",
                   "none", "", "1"}}));

  // UNION drops duplicates, so a single row means every seeding timestamp in the three tables is
  // the same instant.
  EXPECT_EQ(raw.query("SELECT updated_at FROM app_settings UNION SELECT created_at FROM users "
                      "UNION SELECT updated_at FROM users UNION SELECT created_at FROM barriers "
                      "UNION SELECT updated_at FROM barriers")
                .size(),
            1u);
}

TEST(StoreOpen, EntryPrinterIsSimulatedWithoutAnAddress) {
  // Each case is an empty or whitespace-only printer address; the entry lane then gets printer
  // mode "simulate" instead of "network". The address is printed in quotes so a failing case shows
  // which spacing it had.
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
  // dump covers every row of every table, so any rewrite on the second open would show.
  Rows before = RawDB(path).dump();

  // Each of these changes would alter a stored row if reapplied. The test proves the stored
  // settings, admin user and lanes are left as they are.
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

  // With no lanes left, the next open seeds both defaults again.
  raw.exec("DELETE FROM barriers");
  ASSERT_NE(openStore(path, testConfig()), nullptr);
  EXPECT_EQ(raw.query("SELECT id FROM barriers ORDER BY id"),
            (Rows{{"entry-main"}, {"exit-main"}}));

  // One custom lane remains, and no defaults are added beside it. Reseeding depends on the table
  // being empty, not on the default ids being missing.
  raw.exec(
      "DELETE FROM barriers; INSERT INTO barriers(id, name, direction, mode, created_at, "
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
  // The old payment keeps its amount, and the added column reads as an empty string.
  EXPECT_EQ(raw.query("SELECT amount_cents, cashier_name FROM payments"), (Rows{{"2000", ""}}));
  // Only entry-main and exit-main take camera settings from the config. The two extra lanes get
  // empty camera fields and a printer mode chosen by direction: "none" for the exit lane and
  // "simulate" for the entry lane. entry-main gets "network" because the config has an address.
  // Every updated_at keeps its old value.
  EXPECT_EQ(raw.query("SELECT id, camera_url, camera_username, camera_password, printer_mode, "
                      "printer_addr, updated_at FROM barriers ORDER BY id"),
            (Rows{{"barrier-00aa00aa00aa00aa", "", "", "", "none", "", "2025-01-01T00:00:00Z"},
                  {"barrier-11bb11bb11bb11bb", "", "", "", "simulate", "", "2025-01-01T00:00:00Z"},
                  {"entry-main", "http://10.0.0.4/eventos", "cam", "c1", "network", "10.0.0.9:9100",
                   "2025-01-01T00:00:00Z"},
                  {"exit-main", "http://10.0.0.5/eventos", "cam", "c2", "none", "",
                   "2025-01-01T00:00:00Z"}}));

  // Opening again with a different entry camera changes nothing, so the upgrade copies config
  // values only once.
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
  // "manual" breaks the CHECK on barriers.mode. The SQLite message is passed through, and the lane
  // count stays 0, so seeding is all or nothing. The file itself still exists for RawDB to read.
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
  // 73 bytes is one more than the 72 the hasher accepts, so Open fails with the hasher's own
  // message.
  cfg.AdminPassword = std::string(73, 'x');
  auto store = Store::Open((dir.path() / "parking.db").string(), &cfg);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(StoreOpen, MemoryDatabaseCreatesNoFile) {
  testing::TempDir dir;
  auto previous = std::filesystem::current_path();
  // If ":memory:" were taken as a file name, the file would land in the empty folder. The previous
  // directory is restored before any assertion, so a failure cannot leave the process in the
  // temporary folder.
  std::filesystem::current_path(dir.path());
  Config cfg = testConfig();
  auto store = Store::Open(":memory:", &cfg);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, PathUnderAFileFails) {
  testing::TempDir dir;
  // A regular file sits where the database's folder should be, so creating that folder fails.
  std::ofstream(dir.path() / "ocupado") << "no soy un directorio";
  auto store = Store::Open((dir.path() / "ocupado" / "parking.db").string(), nullptr);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message().find("no se pudo crear la carpeta"), std::string::npos) << store.error().message();
}

class StaysTest : public testing::FileStoreTest {
 protected:

  // A UTC time in one fixed month; only the day, hour and minute vary.
  static Time at(int day, int hour, int minute) {
    using namespace std::chrono;
    return sys_days(year(2025) / 3 / day) + hours(hour) + minutes(minute);
  }

  Session find(const std::string& id) {
    auto session = store->FindByID(ctx, id);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    // On failure this records a non-fatal failure and returns an empty Session, so the later field
    // checks fail instead of reading an error.
    return session.value_or(Session{});
  }

  static Event event(const std::string& kind, Time createdAt) {
    Event e;
    e.Kind = kind;
    e.Message = "mensaje";
    e.CreatedAt = createdAt;
    return e;
  }

  Rows payments() {
    return raw->query(
        "SELECT session_id, amount_cents, method, reference, paid_at, cashier_name "
        "FROM payments ORDER BY id");
  }
};

// The first payment marks the stay paid and sets its fields. A second payment adds to the amount
// (2000 + 2000 = 4000) but replaces the method, paid time and paid-until with the latest values.
TEST_F(StaysTest, PaymentsAccumulateOnTheStay) {
  enter("s1", "ABC123", at(7, 8, 0));
  ASSERT_TRUE(
      store->RecordPayment(ctx, "s1", 2000, "cash", "R1", at(7, 10, 0), at(7, 10, 15), "Ana Caja"));
  Session paid = find("s1");
  EXPECT_EQ(paid.Status, kStatusPaid);
  EXPECT_EQ(paid.AmountPaid, 2000);
  EXPECT_EQ(paid.PaymentMethod, "cash");
  EXPECT_EQ(paid.PaidAt, at(7, 10, 0));
  EXPECT_EQ(paid.PaidUntil, at(7, 10, 15));

  // The cashier name is left out here, and it is stored as an empty string.
  ASSERT_TRUE(store->RecordPayment(ctx, "s1", 2000, "card", "", at(7, 11, 0), at(7, 11, 15)));
  paid = find("s1");
  EXPECT_EQ(paid.AmountPaid, 4000);
  EXPECT_EQ(paid.PaymentMethod, "card");
  EXPECT_EQ(paid.PaidAt, at(7, 11, 0));
  EXPECT_EQ(paid.PaidUntil, at(7, 11, 15));

  enter("s2", "XYZ987", at(7, 9, 0));
  // A zero-amount payment still marks the stay paid. The ledger below shows it adds no payments
  // row.
  ASSERT_TRUE(store->RecordPayment(ctx, "s2", 0, "cash", "", at(7, 9, 5), at(7, 9, 20)));
  Session free = find("s2");
  EXPECT_EQ(free.Status, kStatusPaid);
  EXPECT_EQ(free.AmountPaid, 0);
  EXPECT_EQ(free.PaidUntil, at(7, 9, 20));

  EXPECT_EQ(payments(), (Rows{{"s1", "2000", "cash", "R1", "2025-03-07T10:00:00Z", "Ana Caja"},
                              {"s1", "2000", "card", "", "2025-03-07T11:00:00Z", ""}}));
}

TEST_F(StaysTest, ExitClosesOnlyAPaidStay) {
  enter("s1", "ABC123", at(7, 8, 0));
  ASSERT_TRUE(store->RecordPayment(ctx, "s1", 2000, "cash", "", at(7, 9, 0), at(7, 9, 15)));
  // The exit at 9:10 falls before the paid-until time of 9:15.
  ASSERT_TRUE(store->CompleteExit(ctx, "s1", "exit-main", at(7, 9, 10)));

  // Once exited, the stay is no longer found by either open lookup.
  EXPECT_TRUE(Is(store->FindOpenByPlate(ctx, "ABC123").error(), ErrNotFound));
  EXPECT_TRUE(Is(store->FindOpenByToken(ctx, "qr-s1").error(), ErrNotFound));
  Session exited = find("s1");
  EXPECT_EQ(exited.Status, kStatusExited);
  EXPECT_EQ(exited.ExitAt, at(7, 9, 10));
  EXPECT_EQ(exited.ExitLane, "exit-main");
}

TEST_F(StaysTest, GuardedWritesChangeNothingInTheWrongState) {
  enter("active", "AAA111", at(7, 8, 0));
  enter("exited", "BBB222", at(7, 8, 0));
  ASSERT_TRUE(store->RecordPayment(ctx, "exited", 500, "cash", "", at(7, 9, 0), at(7, 9, 15)));
  ASSERT_TRUE(store->CompleteExit(ctx, "exited", "exit-main", at(7, 9, 5)));
  Rows before = raw->dump();

  struct Case {
    const char* name;
    Status result;
  } cases[] = {
      {"pay exited",
       store->RecordPayment(ctx, "exited", 500, "cash", "", at(7, 10, 0), at(7, 10, 15), "Ana")},
      {"pay missing",
       store->RecordPayment(ctx, "nadie", 500, "cash", "", at(7, 10, 0), at(7, 10, 15))},
      {"exit active", store->CompleteExit(ctx, "active", "exit-main", at(7, 10, 0))},
      {"exit exited", store->CompleteExit(ctx, "exited", "exit-main", at(7, 10, 0))},
      {"exit missing", store->CompleteExit(ctx, "nadie", "exit-main", at(7, 10, 0))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_TRUE(Is(c.result.error(), ErrNotFound)) << c.name;
    EXPECT_EQ(c.result.error().message(), "registro no encontrado") << c.name;
  }
  EXPECT_EQ(raw->dump(), before);
}

TEST_F(StaysTest, PaymentIsWrittenWholeOrNotAtAll) {
  struct Case {
    const char* trigger;
    const char* message;
  } cases[] = {
      {"BEFORE INSERT ON payments", "pago rechazado"},
      {"BEFORE UPDATE ON parking_sessions", "estancia rechazada"},
  };
  enter("s1", "ABC123", at(7, 8, 0));
  for (const auto& c : cases) {
    // Each trigger makes one of the two writes fail: the payment insert or the stay update. An
    // unchanged dump shows both writes commit together or not at all. The RAISE text comes back
    // unchanged as the error message.
    raw->exec(std::string("CREATE TRIGGER falla ") + c.trigger + " BEGIN SELECT RAISE(ABORT, '" +
              c.message + "'); END");
    Rows before = raw->dump();
    auto paid = store->RecordPayment(ctx, "s1", 2000, "cash", "", at(7, 9, 0), at(7, 9, 15));
    ASSERT_FALSE(paid.has_value()) << c.trigger;
    EXPECT_EQ(paid.error().message(), c.message);
    EXPECT_EQ(raw->dump(), before) << c.trigger;
    // Dropping the trigger lets the next case reuse the name, and lets the final payment succeed.
    raw->exec("DROP TRIGGER falla");
  }
  // The failed attempts left no transaction open on the store's connection.
  ASSERT_TRUE(store->RecordPayment(ctx, "s1", 2000, "cash", "", at(7, 9, 0), at(7, 9, 15)));
  EXPECT_EQ(payments().size(), 1u);
  EXPECT_EQ(find("s1").AmountPaid, 2000);
}

TEST_F(StaysTest, LookupsTakeTheLatestOpenStay) {
  enter("old", "ABC123", at(7, 8, 0));
  enter("new", "ABC123", at(7, 9, 0));
  // "older" is created last but has the earliest entry, so the plate lookup picks by entry time,
  // not by insertion order.
  enter("older", "ABC123", at(7, 7, 0));
  EXPECT_EQ(store->FindOpenByPlate(ctx, "ABC123")->ID, "new");
  EXPECT_EQ(store->FindOpenByToken(ctx, "qr-old")->ID, "old");
  EXPECT_TRUE(Is(store->FindOpenByPlate(ctx, "ZZZ999").error(), ErrNotFound));
  EXPECT_TRUE(Is(store->FindByID(ctx, "nadie").error(), ErrNotFound));

  // The copy keeps the ticket number and plate of an open stay, and creating it fails.
  auto duplicate = store->FindByID(ctx, "new");
  duplicate->ID = "otro";
  duplicate->QRToken = "qr-otro";
  EXPECT_FALSE(store->CreateSession(ctx, *duplicate, "ABC123").has_value());
}

TEST_F(StaysTest, StoredTimesThatDoNotReadAreHandled) {
  enter("s1", "ABC123", at(7, 8, 0));
  // When paid_at and exit_at hold text not in the stored time format, they read as absent instead
  // of failing the lookup.
  raw->exec("UPDATE parking_sessions SET paid_at='luego', exit_at='2025-03-07 09:00'");
  Session session = find("s1");
  EXPECT_FALSE(session.PaidAt.has_value());
  EXPECT_FALSE(session.ExitAt.has_value());

  // An unreadable entry time fails the lookup. The error wraps the parser's error as its cause and
  // puts it after a prefix. Listing fails too.
  raw->exec("UPDATE parking_sessions SET entry_at='ayer'");
  auto found = store->FindByID(ctx, "s1");
  ASSERT_FALSE(found.has_value());
  const Error& err = found.error();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.message(), "fecha de entrada invalida: " + err.cause()->message());
  EXPECT_EQ(err.cause()->message(), parseTime("ayer").error().message());
  EXPECT_FALSE(store->ListSessions(ctx, 10).has_value());
}

TEST_F(StaysTest, ListsAreNewestFirstAndEmptyWhenNothingMatches) {
  auto noSessions = store->ListSessions(ctx, 200);
  auto noEvents = store->ListEvents(ctx, 60);
  ASSERT_TRUE(noSessions && noEvents);
  EXPECT_TRUE(noSessions->empty());
  EXPECT_TRUE(noEvents->empty());

  enter("b", "BBB222", at(7, 9, 0));
  enter("c", "CCC333", at(7, 10, 0));
  // "a" is created last but entered earliest, so a limit of 2 returns c (10:00) and then b (9:00).
  enter("a", "AAA111", at(7, 8, 0));
  auto sessions = store->ListSessions(ctx, 2);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].ID, "c");
  EXPECT_EQ((*sessions)[1].ID, "b");

  Event entry = event("entry_detected", at(7, 8, 0));
  entry.SessionID = "a";
  entry.Lane = "entry-main";
  ASSERT_TRUE(store->AddEvent(ctx, entry));
  Event manual = event("gate_opened", at(7, 7, 0));
  // The given ID is ignored; the row gets id 2.
  manual.ID = 99;
  ASSERT_TRUE(store->AddEvent(ctx, manual));
  // This row bypasses AddEvent and has an unreadable created_at.
  raw->exec("INSERT INTO parking_events(kind, message, created_at) VALUES('note', 'x', 'nunca')");
  // An empty SessionID is stored as NULL, while an empty lane is stored as "".
  EXPECT_EQ(raw->query("SELECT id, session_id, lane FROM parking_events ORDER BY id"),
            (Rows{{"1", "a", "entry-main"}, {"2", "NULL", ""}, {"3", "NULL", ""}}));

  auto events = store->ListEvents(ctx, 2);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  // Events come back by id, newest first, not by created_at: id 3 comes before id 2 even though 2
  // has the later stored time. The unreadable time reads as kZeroTime, whereas an unreadable
  // session entry time is an error.
  EXPECT_EQ((*events)[0].ID, 3);
  EXPECT_EQ((*events)[0].CreatedAt, kZeroTime);
  EXPECT_EQ((*events)[1].ID, 2);
  EXPECT_EQ((*events)[1].SessionID, "");
  EXPECT_EQ((*events)[1].Kind, "gate_opened");
  EXPECT_EQ((*events)[1].CreatedAt, at(7, 7, 0));
}

TEST_F(StaysTest, EndedContextGetsNoConnection) {
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  Context expired = ctx.WithTimeout(std::chrono::nanoseconds(0));
  for (const Context& ended : {cancelled, expired}) {
    // Even an empty Session gets the context's own error back, and no row is written.
    auto created = store->CreateSession(ended, Session{}, "ABC123");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), ended.Err()->message());
  }
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM parking_sessions"), "0");
}

TEST_F(StaysTest, DayCountersStartAtMidnightUTC) {
  using std::chrono::milliseconds;
  enter("overnight", "AAA111", at(6, 23, 50));
  ASSERT_TRUE(
      store->RecordPayment(ctx, "overnight", 2000, "cash", "", at(6, 23, 55), at(7, 0, 10)));
  ASSERT_TRUE(store->CompleteExit(ctx, "overnight", "exit-main", at(7, 0, 5)));
  // 500 ms past midnight, to show that a time with a fraction of a second is counted in the new
  // day.
  enter("midnight", "BBB222", at(7, 0, 0) + milliseconds(500));
  enter("free", "CCC333", at(7, 7, 0));
  ASSERT_TRUE(store->RecordPayment(ctx, "free", 0, "cash", "", at(7, 7, 10), at(7, 7, 25)));
  enter("paying", "DDD444", at(7, 7, 30));
  ASSERT_TRUE(store->RecordPayment(ctx, "paying", 1500, "card", "", at(7, 7, 45), at(7, 8, 0)));
  for (auto [kind, time] :
       {std::pair{"exit_denied", at(6, 23, 59)}, std::pair{"exit_denied", at(7, 1, 0)},
        std::pair{"entry_detected", at(7, 2, 0)}}) {
    ASSERT_TRUE(store->AddEvent(ctx, event(kind, time)));
  }

  // Day counts start at midnight. Three stays are still inside, and a paid stay counts as
  // occupied. Entries today are midnight, free and paying; overnight entered the day before. The
  // only exit today is overnight's at 00:05. Revenue is 1500: overnight paid before midnight, and
  // the free stay paid 0. One exit_denied falls today; the 23:59 one falls the day before, and
  // entry_detected is not counted.
  auto stats = store->Stats(ctx, at(7, 8, 0));
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->Occupied, 3);
  EXPECT_EQ(stats->EntriesToday, 3);
  EXPECT_EQ(stats->ExitsToday, 1);
  EXPECT_EQ(stats->RevenueToday, 1500);
  EXPECT_EQ(stats->DeniedToday, 1);
}

}  // namespace
}  // namespace parking
