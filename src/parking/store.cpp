/*
 * Keeps the facility's stays, payments, events, settings, users and lanes in one SQLite database.
 * Open creates the parent directory unless the path is ":memory:". It then runs migrate, which
 * creates missing tables and adds the columns older tables lack, and, when defaults are given,
 * bootstrap, which seeds settings, the first administrator and the lanes. migrate must come first,
 * because bootstrap reads migratedDeviceColumns_ to decide whether to move camera and printer
 * settings into existing lanes. Each operation acquires a Lease for its duration. Every session
 * read goes through one column list that scanSession decodes by position.
 */
#include "parking/store.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "parking/files.h"
#include "parking/password.h"
#include "parking/random.h"
#include "parking/text.h"

namespace parking {

namespace {

// Open skips creating directories only for this exact path.
constexpr std::string_view kMemoryPath = ":memory:";

// Every statement uses IF NOT EXISTS, so running the schema on an existing database leaves its
// tables as they are. Columns that were added later therefore come through addMissingColumns. The
// status CHECK limits stays to active, paid and exited, the values the queries below filter on.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS parking_sessions (
  id TEXT PRIMARY KEY,
  ticket_number TEXT NOT NULL UNIQUE,
  qr_token TEXT NOT NULL UNIQUE,
  plate TEXT NOT NULL,
  normalized_plate TEXT NOT NULL,
  entry_at TEXT NOT NULL,
  paid_at TEXT,
  paid_until TEXT,
  exit_at TEXT,
  status TEXT NOT NULL CHECK(status IN ('active','paid','exited')),
  amount_paid_cents INTEGER NOT NULL DEFAULT 0,
  payment_method TEXT NOT NULL DEFAULT '',
  entry_lane TEXT NOT NULL,
  exit_lane TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_plate_status ON parking_sessions(normalized_plate, status);
CREATE INDEX IF NOT EXISTS idx_sessions_entry ON parking_sessions(entry_at DESC);
-- The dashboard's counters of open stays and of the day's exits read these
-- instead of every stay ever made.
CREATE INDEX IF NOT EXISTS idx_sessions_status ON parking_sessions(status);
CREATE INDEX IF NOT EXISTS idx_sessions_exit ON parking_sessions(exit_at);

CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES parking_sessions(id),
  amount_cents INTEGER NOT NULL,
  method TEXT NOT NULL,
  reference TEXT NOT NULL DEFAULT '',
  paid_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_payments_paid_at ON payments(paid_at DESC);

CREATE TABLE IF NOT EXISTS cash_cuts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_payment_id INTEGER NOT NULL,
  through_payment_id INTEGER NOT NULL,
  opened_at TEXT NOT NULL,
  closed_at TEXT NOT NULL,
  closed_by TEXT NOT NULL,
  payment_count INTEGER NOT NULL,
  total_cents INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS parking_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT,
  kind TEXT NOT NULL,
  lane TEXT NOT NULL DEFAULT '',
  plate TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_created_at ON parking_events(created_at DESC);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('admin','operator')),
  password_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS barriers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL CHECK(direction IN ('entry','exit')),
  mode TEXT NOT NULL CHECK(mode IN ('simulate','http')),
  endpoint TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT 'PUT',
  request_body TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  camera_url TEXT NOT NULL DEFAULT '',
  camera_username TEXT NOT NULL DEFAULT '',
  camera_password TEXT NOT NULL DEFAULT '',
  printer_mode TEXT NOT NULL DEFAULT 'simulate',
  printer_addr TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Columns that earlier versions of the database lack, added in place.
struct AddedColumn {
  // Both fields are pasted verbatim into ALTER TABLE text.
  std::string_view name;
  std::string_view definition;
};

// The payments table in kSchema has no cashier_name, so every database, new or old, gets this
// column through addMissingColumns.
constexpr AddedColumn kPaymentColumns[] = {
    {"cashier_name", "TEXT NOT NULL DEFAULT ''"},
};

// kSchema's barriers table already has these columns, so only a barriers table created before them
// gains them, and only then does migrate report true.
constexpr AddedColumn kDeviceColumns[] = {
    {"camera_url", "TEXT NOT NULL DEFAULT ''"},
    {"camera_username", "TEXT NOT NULL DEFAULT ''"},
    {"camera_password", "TEXT NOT NULL DEFAULT ''"},
    {"printer_mode", "TEXT NOT NULL DEFAULT 'simulate'"},
    {"printer_addr", "TEXT NOT NULL DEFAULT ''"},
};

// Adds each column of `columns` that `table` lacks; true when one was added.
Result<bool> addMissingColumns(Lease& lease, std::string_view table,
                               std::span<const AddedColumn> columns) {
  std::unordered_set<std::string> present;
  {
    auto stmt = lease.prepare("SELECT name FROM pragma_table_info(?)");
    if (!stmt) return Fail(stmt.error());
    auto read = stmt->bind(1, table).eachRow([&](const Statement& row) -> Status {
      present.insert(row.text(0));
      return {};
    });
    if (!read) return Fail(read.error());
  }
  bool added = false;
  for (const auto& column : columns) {
    if (present.contains(std::string(column.name))) continue;
    // Identifiers cannot be bound, so the table, column and definition are concatenated; here they
    // come only from the constants above.
    std::string alter = "ALTER TABLE ";
    alter.append(table)
        .append(" ADD COLUMN ")
        .append(column.name)
        .append(" ")
        .append(column.definition);
    if (auto ok = lease.exec(alter); !ok) return Fail(ok.error());
    added = true;
  }
  return added;
}

// INSERT OR IGNORE keeps any stored value. For example, a rate_cents already in app_settings stays
// as it is even if cfg.RateCents changes later, so the configuration only fills keys that are
// absent.
Status seedSettings(Lease& lease, const Config& cfg, const std::string& now) {
  const std::pair<std::string_view, std::string> settings[] = {
      {"facility_name", cfg.FacilityName},
      {"currency", cfg.Currency},
      {"rate_cents", std::to_string(cfg.RateCents)},
      {"free_minutes", std::to_string(cfg.FreeMinutes)},
      {"exit_grace_minutes", std::to_string(wholeMinutes(cfg.ExitGrace))},
  };
  for (const auto& [key, value] : settings) {
    auto stmt =
        lease.prepare("INSERT OR IGNORE INTO app_settings(key,value,updated_at) VALUES(?,?,?)");
    if (!stmt) return Fail(stmt.error());
    // The failed Status is returned as is, with nothing left half-written beyond earlier keys.
    if (auto ok = stmt->bindAll(key, value, now).run(); !ok) return ok;
  }
  return {};
}

// Creates the first administrator when there is no user at all. The
// connection is not held while the password is hashed.
Status seedAdministrator(Database& db, const Context& ctx, const Config& cfg,
                         const std::string& now) {
  {
    auto lease = db.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto users = lease->queryInt("SELECT COUNT(*) FROM users");
    if (!users) return Fail(users.error());
    // Any existing user, active or not, skips seeding.
    if (*users > 0) return {};
  }
  auto hash = hashPassword(cfg.AdminPassword);
  if (!hash) return Fail(hash.error());
  auto id = randomHex(12);
  if (!id) return Fail(id.error());
  auto lease = db.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "INSERT INTO users(id, username, display_name, role, password_hash, active, created_at, "
      "updated_at) VALUES(?, ?, 'Administrador', 'admin', ?, 1, ?, ?)");
  if (!stmt) return Fail(stmt.error());
  // The administrator's username is stored lower-cased; the column also compares without case.
  return stmt->bindAll(*id, toLower(cfg.AdminUser), *hash, now, now).run();
}

std::string entryPrinterMode(const Config& cfg) {
  // The entry lane prints over the network only when a non-blank printer address is configured.
  return trimSpace(cfg.PrinterAddr).empty() ? "simulate" : "network";
}

std::array<BarrierConfig, 2> defaultLanes(const Config& cfg) {
  BarrierConfig entry{
      .ID = "entry-main",
      .Name = "Entrada principal",
      .Direction = "entry",
      .Mode = cfg.BarrierMode,
      .Endpoint = cfg.EntryBarrierURL,
      .Method = cfg.BarrierMethod,
      .RequestBody = cfg.BarrierBody,
      .Username = cfg.BarrierUsername,
      .Password = cfg.BarrierPassword,
      .CameraURL = cfg.EntryCamera.URL,
      .CameraUsername = cfg.EntryCamera.Username,
      .CameraPassword = cfg.EntryCamera.Password,
      .PrinterMode = entryPrinterMode(cfg),
      .PrinterAddr = cfg.PrinterAddr,
      .Enabled = true,
  };
  // The exit lane copies the entry lane's mode, method, body and barrier credentials, then swaps
  // in its own endpoint and camera and drops the printer.
  BarrierConfig exit = entry;
  exit.ID = "exit-main";
  exit.Name = "Salida principal";
  exit.Direction = "exit";
  exit.Endpoint = cfg.ExitBarrierURL;
  exit.CameraURL = cfg.ExitCamera.URL;
  exit.CameraUsername = cfg.ExitCamera.Username;
  exit.CameraPassword = cfg.ExitCamera.Password;
  exit.PrinterMode = "none";
  exit.PrinterAddr.clear();
  return {entry, exit};
}

// Moves the environment's camera and printer settings into the lanes of a
// database that has just gained the device columns.
Status moveDeviceSettings(Lease& lease, const Config& cfg) {
  // This applies to every exit-direction lane, not only exit-main.
  if (auto ok = lease.exec("UPDATE barriers SET printer_mode='none' WHERE direction='exit'"); !ok) {
    return ok;
  }
  // Only the default lane ids are filled; lanes with other ids keep the column defaults.
  auto entry = lease.prepare(
      "UPDATE barriers SET camera_url=?, camera_username=?, camera_password=?, printer_mode=?, "
      "printer_addr=? WHERE id='entry-main'");
  if (!entry) return Fail(entry.error());
  if (auto ok = entry
                    ->bindAll(cfg.EntryCamera.URL, cfg.EntryCamera.Username,
                              cfg.EntryCamera.Password, entryPrinterMode(cfg), cfg.PrinterAddr)
                    .run();
      !ok) {
    return ok;
  }
  auto exit = lease.prepare(
      "UPDATE barriers SET camera_url=?, camera_username=?, camera_password=?, "
      "printer_mode='none' WHERE id='exit-main'");
  if (!exit) return Fail(exit.error());
  return exit->bindAll(cfg.ExitCamera.URL, cfg.ExitCamera.Username, cfg.ExitCamera.Password).run();
}

// The columns of a session row, in the order scanSession reads them.
const std::string kSelectSession =
    "SELECT id, ticket_number, qr_token, plate, entry_at, paid_at, paid_until, exit_at, status, "
    "amount_paid_cents, payment_method, entry_lane, exit_lane FROM parking_sessions ";
// When several open stays share a plate, the newest entry wins.
const std::string kFindOpenByPlate =
    kSelectSession +
    "WHERE normalized_plate = ? AND status IN ('active','paid') ORDER BY entry_at DESC LIMIT 1";
const std::string kFindOpenByToken =
    kSelectSession +
    "WHERE qr_token = ? AND status IN ('active','paid') ORDER BY entry_at DESC LIMIT 1";
const std::string kFindByID = kSelectSession + "WHERE id = ?";
const std::string kListSessions = kSelectSession + "ORDER BY entry_at DESC LIMIT ?";

// NULL and text that is not a time both read as no time.
std::optional<Time> parseOptionalTime(const std::optional<std::string>& text) {
  // A stored time that fails to parse becomes absent rather than an error.
  if (!text) return std::nullopt;
  auto t = parseTime(*text);
  if (!t) return std::nullopt;
  return *t;
}

Result<Session> scanSession(const Statement& row) {
  // Unlike the optional times, an unreadable entry time fails the whole row.
  auto entryAt = parseTime(row.text(4));
  if (!entryAt) {
    return Fail(
        Error::Wrap("fecha de entrada invalida: " + entryAt.error().message(), entryAt.error()));
  }
  return Session{
      .ID = row.text(0),
      .TicketNumber = row.text(1),
      .QRToken = row.text(2),
      .Plate = row.text(3),
      .EntryAt = *entryAt,
      .PaidAt = parseOptionalTime(row.optionalText(5)),
      .PaidUntil = parseOptionalTime(row.optionalText(6)),
      .ExitAt = parseOptionalTime(row.optionalText(7)),
      .Status = row.text(8),
      .AmountPaid = row.integer(9),
      .PaymentMethod = row.text(10),
      .EntryLane = row.text(11),
      .ExitLane = row.text(12),
  };
}

// The one session that `sql` selects by `key`.
Result<Session> findSession(Database& db, const Context& ctx, const std::string& sql,
                            const std::string& key) {
  auto lease = db.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(sql);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->bind(1, key).step();
  if (!row) return Fail(row.error());
  // When no row matches, ErrNotFound is returned; exit checks for it to tell a missing ticket
  // apart from other errors.
  if (!*row) return Fail(ErrNotFound);
  return scanSession(*stmt);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const Config* defaults) {
  if (path != kMemoryPath) {
    if (auto ok = makeDirectories(std::filesystem::path(path).parent_path()); !ok) {
      return Fail(ok.error());
    }
  }
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  // new is used because the constructor is private.
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  const Context ctx = Context::Background();
  // migrate runs even without defaults, so the schema is always current; it also sets
  // migratedDeviceColumns_ for bootstrap.
  if (auto ok = store->migrate(ctx); !ok) return Fail(ok.error());
  if (defaults != nullptr) {
    if (auto ok = store->bootstrap(ctx, *defaults); !ok) return Fail(ok.error());
  }
  return store;
}

Store::~Store() = default;

Status Store::migrate(const Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto ok = lease->exec(kSchema); !ok) return ok;
  if (auto added = addMissingColumns(*lease, "payments", kPaymentColumns); !added) {
    return Fail(added.error());
  }
  auto added = addMissingColumns(*lease, "barriers", kDeviceColumns);
  if (!added) return Fail(added.error());
  migratedDeviceColumns_ = *added;
  return {};
}

Status Store::bootstrap(const Context& ctx, const Config& cfg) {
  // One timestamp is shared by every row seeded in this call.
  const std::string now = formatTime(systemNow());
  {
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    if (auto ok = seedSettings(*lease, cfg, now); !ok) return ok;
  }
  // The settings lease ends with the block above before seedAdministrator acquires its own.
  if (auto ok = seedAdministrator(*db_, ctx, cfg, now); !ok) return ok;

  // The lanes are written together: a failure leaves no half-made set of lanes.
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto tx = Transaction::Begin(*lease);
  if (!tx) return Fail(tx.error());
  auto lanes = lease->queryInt("SELECT COUNT(*) FROM barriers");
  if (!lanes) return Fail(lanes.error());
  // Default lanes go only into an empty barriers table. Otherwise device settings are moved only
  // when migrate has just added their columns.
  if (*lanes == 0) {
    for (const auto& lane : defaultLanes(cfg)) {
      if (auto ok = insertBarrier(*lease, lane, now); !ok) return ok;
    }
  } else if (migratedDeviceColumns_) {
    if (auto ok = moveDeviceSettings(*lease, cfg); !ok) return ok;
  }
  return tx->Commit();
}

Status Store::insertBarrier(Lease& lease, const BarrierConfig& item, const std::string& now) {
  auto stmt = lease.prepare(
      "INSERT INTO barriers(id, name, direction, mode, endpoint, method, request_body, username, "
      "password, camera_url, camera_username, camera_password, printer_mode, printer_addr, "
      "enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  // Password and CameraPassword are stored untrimmed.
  const BarrierConfig lane = storedLane(item);
  return stmt
      ->bindAll(lane.ID, lane.Name, lane.Direction, lane.Mode, lane.Endpoint, lane.Method,
                lane.RequestBody, lane.Username, lane.Password, lane.CameraURL,
                lane.CameraUsername, lane.CameraPassword, lane.PrinterMode, lane.PrinterAddr,
                lane.Enabled ? 1 : 0, now, now)
      .run();
}

BarrierConfig Store::storedLane(BarrierConfig item) {
  item.Name = trimSpace(item.Name);
  item.Endpoint = trimSpace(item.Endpoint);
  item.Method = toUpper(item.Method);
  item.Username = trimSpace(item.Username);
  item.CameraURL = trimSpace(item.CameraURL);
  item.CameraUsername = trimSpace(item.CameraUsername);
  item.PrinterAddr = trimSpace(item.PrinterAddr);
  return item;
}

Status Store::CreateSession(const Context& ctx, const Session& session,
                            const std::string& normalizedPlate) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "INSERT INTO parking_sessions(id, ticket_number, qr_token, plate, normalized_plate, "
      "entry_at, status, entry_lane, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  // created_at and updated_at record when the row was written, separate from session.EntryAt.
  const std::string now = formatTime(systemNow());
  return stmt
      ->bindAll(session.ID, session.TicketNumber, session.QRToken, session.Plate, normalizedPlate,
                formatTime(session.EntryAt), session.Status, session.EntryLane, now, now)
      .run();
}

Result<Session> Store::FindOpenByPlate(const Context& ctx, const std::string& normalizedPlate) {
  return findSession(*db_, ctx, kFindOpenByPlate, normalizedPlate);
}

Result<Session> Store::FindOpenByToken(const Context& ctx, const std::string& token) {
  return findSession(*db_, ctx, kFindOpenByToken, token);
}

Result<Session> Store::FindByID(const Context& ctx, const std::string& id) {
  return findSession(*db_, ctx, kFindByID, id);
}

Status Store::RecordPayment(const Context& ctx, const std::string& id, int64_t amountCents,
                            const std::string& method, const std::string& reference, Time paidAt,
                            Time paidUntil, const std::string& cashierName) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto tx = Transaction::Begin(*lease);
  if (!tx) return Fail(tx.error());
  {
    // The amount is added to what was already paid, while paid_until is replaced. A paid stay can
    // therefore be paid again to extend its exit window.
    auto update = lease->prepare(
        "UPDATE parking_sessions SET status='paid', amount_paid_cents=amount_paid_cents+?, "
        "payment_method=?, paid_at=?, paid_until=?, updated_at=? "
        "WHERE id=? AND status IN ('active','paid')");
    if (!update) return Fail(update.error());
    auto ok = update
                  ->bindAll(amountCents, method, formatTime(paidAt), formatTime(paidUntil),
                            formatTime(systemNow()), id)
                  .run();
    if (!ok) return ok;
  }
  // No changed row means no active or paid stay with this id. ErrNotFound is returned before
  // Commit.
  if (lease->changes() != 1) return Fail(ErrNotFound);
  // A zero charge still marks the stay paid and sets paid_until, but writes no payments row, so
  // revenue sums leave it out.
  if (amountCents > 0) {
    auto insert = lease->prepare(
        "INSERT INTO payments(session_id, amount_cents, method, reference, paid_at, "
        "cashier_name) VALUES(?,?,?,?,?,?)");
    if (!insert) return Fail(insert.error());
    auto ok =
        insert->bindAll(id, amountCents, method, reference, formatTime(paidAt), cashierName).run();
    if (!ok) return ok;
  }
  return tx->Commit();
}

Status Store::CompleteExit(const Context& ctx, const std::string& id, const std::string& lane,
                           Time exitAt) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "UPDATE parking_sessions SET status='exited', exit_at=?, exit_lane=?, updated_at=? "
      "WHERE id=? AND status='paid'");
  if (!stmt) return Fail(stmt.error());
  if (auto ok = stmt->bindAll(formatTime(exitAt), lane, formatTime(systemNow()), id).run(); !ok) {
    return ok;
  }
  // Zero changes means the stay was not paid or no longer exists.
  if (lease->changes() != 1) return Fail(ErrNotFound);
  return {};
}

Status Store::AddEvent(const Context& ctx, const Event& event) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "INSERT INTO parking_events(session_id, kind, lane, plate, message, created_at) "
      "VALUES(?,?,?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  // An empty SessionID is stored as NULL, as with a denial that matched no stay.
  if (event.SessionID.empty()) {
    stmt->bind(1, nullptr);
  } else {
    stmt->bind(1, event.SessionID);
  }
  return stmt->bind(2, event.Kind)
      .bind(3, event.Lane)
      .bind(4, event.Plate)
      .bind(5, event.Message)
      .bind(6, formatTime(event.CreatedAt))
      .run();
}

Result<std::vector<Session>> Store::ListSessions(const Context& ctx, int64_t limit) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(kListSessions);
  if (!stmt) return Fail(stmt.error());
  std::vector<Session> sessions;
  // One row with an unreadable entry time fails the whole list.
  auto read = stmt->bind(1, limit).eachRow([&](const Statement& row) -> Status {
    auto session = scanSession(row);
    if (!session) return Fail(session.error());
    sessions.push_back(std::move(*session));
    return {};
  });
  if (!read) return Fail(read.error());
  return sessions;
}

Result<std::vector<Event>> Store::ListEvents(const Context& ctx, int64_t limit) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "SELECT id, session_id, kind, lane, plate, message, created_at FROM parking_events "
      "ORDER BY id DESC LIMIT ?");
  if (!stmt) return Fail(stmt.error());
  std::vector<Event> events;
  auto read = stmt->bind(1, limit).eachRow([&](const Statement& row) -> Status {
    events.push_back(Event{
        .ID = row.integer(0),
        .SessionID = row.text(1),
        .Kind = row.text(2),
        .Lane = row.text(3),
        .Plate = row.text(4),
        .Message = row.text(5),
        .CreatedAt = parseTime(row.text(6)).value_or(kZeroTime),
    });
    return {};
  });
  if (!read) return Fail(read.error());
  return events;
}

Result<parking::Stats> Store::Stats(const Context& ctx, Time now) {
  // The day's start without its zone letter: every stored time of the day
  // sorts at or after it, also those in the first second that carry a
  // fraction ("T00:00:00.5Z" sorts before "T00:00:00Z" as text).
  std::string dayStart = formatTime(std::chrono::floor<std::chrono::days>(now));
  dayStart.pop_back();

  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The single parameter ?1 serves all four day counters. The comparisons are text comparisons,
  // which order correctly only because every stored time has formatTime's layout. Occupied counts
  // all open stays, whatever day they entered.
  auto stmt = lease->prepare(
      "SELECT "
      "(SELECT COUNT(*) FROM parking_sessions WHERE status IN ('active','paid')), "
      "(SELECT COUNT(*) FROM parking_sessions WHERE entry_at >= ?1), "
      "(SELECT COUNT(*) FROM parking_sessions WHERE exit_at >= ?1), "
      "(SELECT COALESCE(SUM(amount_cents), 0) FROM payments WHERE paid_at >= ?1), "
      "(SELECT COUNT(*) FROM parking_events WHERE kind='exit_denied' AND created_at >= ?1)");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->bind(1, dayStart).step();
  if (!row) return Fail(row.error());
  // An aggregate select always yields one row; this branch covers a step that still returns none.
  if (!*row) return Fail("los contadores del dia no devolvieron ninguna fila");
  return parking::Stats{
      .Occupied = stmt->integer(0),
      .EntriesToday = stmt->integer(1),
      .ExitsToday = stmt->integer(2),
      .RevenueToday = stmt->integer(3),
      .DeniedToday = stmt->integer(4),
  };
}

}  // namespace parking
