// Settings, console users and lanes of the store, and the validation the
// administration applies before writing them.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "parking/address.h"
#include "parking/password.h"
#include "parking/random.h"
#include "parking/store.h"
#include "parking/text.h"

namespace parking {

namespace {

// Column order here fixes the indices scanUser reads, 0 through 5. The password hash is not
// selected, so rows read through this text never carry it. Callers append a WHERE or ORDER BY
// clause.
const std::string kSelectUsers =
    "SELECT id, username, display_name, role, active, created_at FROM users";
// Column order here fixes the indices scanBarrier reads, 0 through 14. Any added column must be
// appended and read at the next index.
const std::string kSelectBarriers =
    "SELECT id, name, direction, mode, endpoint, method, request_body, username, password, "
    "camera_url, camera_username, camera_password, printer_mode, printer_addr, enabled "
    "FROM barriers";

// Each call reads the clock again, so statements that call it separately can store slightly
// different times.
std::string nowText() { return formatTime(systemNow()); }

// Active is true only when the column holds exactly 1. A created_at that does not parse becomes
// kZeroTime instead of failing the whole read.
User scanUser(const Statement& row) {
  User user;
  user.ID = row.text(0);
  user.Username = row.text(1);
  user.DisplayName = row.text(2);
  user.Role = row.text(3);
  user.Active = row.integer(4) == 1;
  user.CreatedAt = parseTime(row.text(5)).value_or(kZeroTime);
  return user;
}

// The two *Set flags come from whether the stored secret is non-empty. Enabled, like Active for
// users, is true only for the value 1.
BarrierConfig scanBarrier(const Statement& row) {
  BarrierConfig item;
  item.ID = row.text(0);
  item.Name = row.text(1);
  item.Direction = row.text(2);
  item.Mode = row.text(3);
  item.Endpoint = row.text(4);
  item.Method = row.text(5);
  item.RequestBody = row.text(6);
  item.Username = row.text(7);
  item.Password = row.text(8);
  item.CameraURL = row.text(9);
  item.CameraUsername = row.text(10);
  item.CameraPassword = row.text(11);
  item.PrinterMode = row.text(12);
  item.PrinterAddr = row.text(13);
  item.Enabled = row.integer(14) == 1;
  item.PasswordSet = !item.Password.empty();
  item.CameraPasswordSet = !item.CameraPassword.empty();
  return item;
}

// The first row of `sql` read by `read`; ErrNotFound when there is none.
template <class Read>
using RowOf = std::invoke_result_t<Read, const Statement&>;

// Arguments are bound in order to the statement's placeholders. A prepare or step failure is
// returned as that error; a query with no row gives ErrNotFound. Only the first row is read, and
// any further rows are ignored.
template <class Read, class... Args>
Result<RowOf<Read>> queryRow(Lease& lease, const std::string& sql, Read read,
                             const Args&... args) {
  auto stmt = lease.prepare(sql);
  if (!stmt) return Fail(stmt.error());
  stmt->bindAll(args...);
  auto row = stmt->step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  return read(*stmt);
}

// No bind arguments are taken, so only fixed SQL can be passed. Rows are collected until step
// reports no more. An empty result is an empty vector, not ErrNotFound. A step error discards the
// rows already read.
template <class Read>
Result<std::vector<RowOf<Read>>> queryRows(Lease& lease, const std::string& sql, Read read) {
  auto stmt = lease.prepare(sql);
  if (!stmt) return Fail(stmt.error());
  std::vector<RowOf<Read>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Fail(row.error());
    if (!*row) return rows;
    rows.push_back(read(*stmt));
  }
}

// Returns only the status of running the statement. Whether any row changed is left to
// requireChanged.
template <class... Args>
Status execute(Lease& lease, const std::string& sql, const Args&... args) {
  auto stmt = lease.prepare(sql);
  if (!stmt) return Fail(stmt.error());
  return stmt->bindAll(args...).run();
}

// A write that changed no row found no record to change.
Status requireChanged(Lease& lease, Status written) {
  // A failed write is passed through unchanged, before the change count is looked at.
  if (!written) return written;
  // The count is read from the same lease the write ran on; every caller passes that lease to
  // both.
  if (lease.changes() == 0) return Fail(ErrNotFound);
  return {};
}

// Gives ErrNotFound through queryRow when no user has this id.
Result<User> readUser(Lease& lease, const std::string& id) {
  return queryRow(lease, kSelectUsers + " WHERE id = ?", scanUser, id);
}

// Reads a lane whether or not it is enabled; gives ErrNotFound for an unknown id.
Result<BarrierConfig> readBarrier(Lease& lease, const std::string& id) {
  return queryRow(lease, kSelectBarriers + " WHERE id = ?", scanBarrier, id);
}

// A unique violation on users can only be the user name (compared without
// regard to letter case): identifiers are random.
Error usernameConflict(Error err) {
  // The match is on the lower-cased error message containing "unique". Any other error is returned
  // unchanged.
  if (toLower(err.message()).find("unique") != std::string::npos) return ErrUsernameExists;
  return err;
}

// Checked in place of a stored hash when the user name is unknown, so that
// a refusal takes as long whether or not the name exists.
const std::string& unknownUserHash() {
  // Built once, on the first call, from a random secret that is never stored or returned. Later
  // calls reuse the same hash.
  static const std::string hash = [] {
    auto secret = randomHex(16);
    if (!secret) return std::string();
    return hashPassword(*secret).value_or(std::string());
  }();
  return hash;
}

// Only ASCII space, tab, CR and LF are detected; other Unicode blanks such as U+00A0 pass.
bool hasLineOrBlank(std::string_view text) {
  return text.find_first_of(" \t\r\n") != std::string_view::npos;
}

// Compared after lower-casing, so "HTTPS" is accepted.
bool isHTTPScheme(const std::string& scheme) {
  std::string lower = toLower(scheme);
  return lower == "http" || lower == "https";
}

bool validCameraURL(const std::string& url) {
  auto parsed = parseURL(url);
  return parsed && !parsed->host.empty() && isHTTPScheme(parsed->scheme);
}

bool validPrinterAddress(const std::string& address) {
  auto parts = splitHostPort(address);
  return parts && !parts->first.empty() && !parts->second.empty();
}

}  // namespace

Result<Settings> Store::GetSettings(const Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Every key/value row is read. Keys not listed below are ignored, and a missing key leaves the
  // Settings default in place.
  auto rows = queryRows(*lease, "SELECT key, value FROM app_settings", [](const Statement& row) {
    return std::pair{row.text(0), row.text(1)};
  });
  if (!rows) return Fail(rows.error());
  Settings settings;
  for (const auto& [key, value] : *rows) {
    if (key == "facility_name") {
      settings.FacilityName = value;
    } else if (key == "currency") {
      settings.Currency = value;
    } else if (key == "rate_cents") {
      // A value that does not parse as an integer, such as "12.50", becomes 0.
      settings.RateCents = parseInt64(value).value_or(0);
    } else if (key == "free_minutes") {
      settings.FreeMinutes = parseInt64(value).value_or(0);
    } else if (key == "exit_grace_minutes") {
      settings.ExitGraceMinutes = parseInt64(value).value_or(0);
    }
  }
  return settings;
}

// Writes without calling validateSettings. The name is trimmed, and the currency is trimmed and
// upper-cased before storing.
Status Store::UpdateSettings(const Context& ctx, const Settings& settings) {
  // One timestamp is shared by all five rows of the update.
  const std::string now = nowText();
  const std::pair<const char*, std::string> values[] = {
      {"facility_name", trimSpace(settings.FacilityName)},
      {"currency", toUpper(trimSpace(settings.Currency))},
      {"rate_cents", std::to_string(settings.RateCents)},
      {"free_minutes", std::to_string(settings.FreeMinutes)},
      {"exit_grace_minutes", std::to_string(settings.ExitGraceMinutes)},
  };
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // All five rows are written in one transaction. An early return at a failed write leaves it
  // uncommitted.
  auto tx = Transaction::Begin(*lease);
  if (!tx) return Fail(tx.error());
  for (const auto& [key, value] : values) {
    // Upsert: inserts a missing key, or overwrites value and updated_at of an existing one.
    auto written = execute(*lease,
                           "INSERT INTO app_settings(key, value, updated_at) VALUES(?, ?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                           "updated_at = excluded.updated_at",
                           key, value, now);
    if (!written) return written;
  }
  return tx->Commit();
}

Result<User> Store::AuthenticateUser(const Context& ctx, const std::string& username,
                                     const std::string& password) {
  // The lambda scopes the lease, so the connection is released when it returns, before any hash is
  // checked. The user name is trimmed but its case is left as given.
  auto found = [&]() -> Result<std::pair<User, std::string>> {
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return queryRow(*lease,
                    "SELECT id, username, display_name, role, active, created_at, password_hash "
                    "FROM users WHERE username = ?",
                    [](const Statement& row) { return std::pair{scanUser(row), row.text(6)}; },
                    trimSpace(username));
  }();
  // The hash is checked with the connection released: bcrypt is slow on purpose.
  if (!found) {
    // Lease or query failures are returned as they are. Only an unknown name becomes
    // ErrInvalidCredentials.
    if (!Is(found.error(), ErrNotFound)) return Fail(found.error());
    (void)checkPassword(unknownUserHash(), password);
    return Fail(ErrInvalidCredentials);
  }
  const auto& [user, hash] = *found;
  // The hash is checked before the active flag, so an inactive user and a wrong password both pay
  // for the check and give the same ErrInvalidCredentials.
  bool matches = checkPassword(hash, password);
  if (!user.Active || !matches) return Fail(ErrInvalidCredentials);
  return user;
}

Result<User> Store::GetUser(const Context& ctx, const std::string& id) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return readUser(*lease, id);
}

Result<std::vector<User>> Store::ListUsers(const Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The username column compares without regard to ASCII letter case.
  return queryRows(*lease, kSelectUsers + " ORDER BY role, username", scanUser);
}

// The id and the password hash are produced before a lease is taken, so the slow hashing holds no
// connection. The user is stored active, with created_at equal to updated_at.
Result<User> Store::CreateUser(const Context& ctx, const User& user, const std::string& password) {
  auto id = randomHex(12);
  if (!id) return Fail(id.error());
  auto hash = hashPassword(password);
  if (!hash) return Fail(hash.error());
  const std::string now = nowText();
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto inserted = execute(*lease,
                          "INSERT INTO users(id, username, display_name, role, password_hash, "
                          "active, created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, ?, ?)",
                          *id, toLower(trimSpace(user.Username)), trimSpace(user.DisplayName),
                          user.Role, *hash, now, now);
  // A unique violation becomes ErrUsernameExists; other insert errors pass through.
  if (!inserted) return Fail(usernameConflict(inserted.error()));
  // Reads the new row back on the same lease, so the stored, normalised values are returned.
  return readUser(*lease, *id);
}

Result<User> Store::UpdateUser(const Context& ctx, const User& user,
                               const std::string& newPassword) {
  std::optional<std::string> hash;
  // An empty newPassword means no change; hashing runs only for a non-empty one and before the
  // lease is taken.
  if (!newPassword.empty()) {
    auto hashed = hashPassword(newPassword);
    if (!hashed) return Fail(hashed.error());
    hash = std::move(*hashed);
  }
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Numbered placeholders let bindAll fill ?1 to ?6 in order, with user.ID at ?6, while ?7 is
  // bound separately below.
  auto stmt = lease->prepare(
      "UPDATE users SET username = ?1, display_name = ?2, role = ?3, active = ?4, "
      "updated_at = ?5, password_hash = COALESCE(?7, password_hash) WHERE id = ?6");
  if (!stmt) return Fail(stmt.error());
  stmt->bindAll(toLower(trimSpace(user.Username)), trimSpace(user.DisplayName), user.Role,
                user.Active ? 1 : 0, nowText(), user.ID);
  // Without a new password, the stored hash stays.
  if (hash) {
    stmt->bind(7, *hash);
  } else {
    // Binding NULL makes COALESCE keep the stored password_hash.
    stmt->bind(7, nullptr);
  }
  auto updated = stmt->run();
  if (!updated) return Fail(usernameConflict(updated.error()));
  // If no row matched the id, this read-back gives ErrNotFound.
  return readUser(*lease, user.ID);
}

Status Store::DeleteUser(const Context& ctx, const std::string& id) {
  // One lease for the check and the delete, so two deletions cannot both
  // pass the last-administrator check.
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto user = readUser(*lease, id);
  if (!user) return Fail(user.error());
  // The check counts only active admins. For example, with one active admin, deleting that admin
  // finds a count of 1 and is refused.
  if (user->Role == "admin") {
    auto admins = lease->queryInt("SELECT COUNT(*) FROM users WHERE role = 'admin' AND active = 1");
    if (!admins) return Fail(admins.error());
    if (*admins <= 1) return Fail("no se puede eliminar el ultimo administrador");
  }
  // If the row is gone by the time of the delete, requireChanged turns the zero change count into
  // ErrNotFound.
  return requireChanged(*lease, execute(*lease, "DELETE FROM users WHERE id = ?", id));
}

Status Store::ChangePassword(const Context& ctx, const std::string& id,
                             const std::string& currentPassword, const std::string& newPassword) {
  // The lease is scoped to the lambda, so it is released before the slow password check. An
  // unknown id gives ErrNotFound at the next line.
  auto stored = [&]() -> Result<std::string> {
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return queryRow(*lease, "SELECT password_hash FROM users WHERE id = ?",
                    [](const Statement& row) { return row.text(0); }, id);
  }();
  if (!stored) return Fail(stored.error());
  if (!checkPassword(*stored, currentPassword)) {
    return Fail("la contrasena actual es incorrecta");
  }
  // No minimum length is enforced here; validateUser is not called.
  auto hash = hashPassword(newPassword);
  if (!hash) return Fail(hash.error());
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // A second lease is taken for the write. If the user was deleted in between, zero rows change
  // and requireChanged reports ErrNotFound.
  return requireChanged(
      *lease, execute(*lease, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                      *hash, nowText(), id));
}

Result<std::vector<BarrierConfig>> Store::ListBarriers(const Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Disabled lanes are included, ordered by direction then name.
  return queryRows(*lease, kSelectBarriers + " ORDER BY direction, name", scanBarrier);
}

// "entry" and "exit" are aliases for the fixed ids "entry-main" and "exit-main". Any other
// reference is used as the id itself.
Result<BarrierConfig> Store::FindBarrier(const Context& ctx, const std::string& reference) {
  std::string id = reference;
  if (reference == "entry") {
    id = "entry-main";
  } else if (reference == "exit") {
    id = "exit-main";
  }
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Only enabled lanes match, so a disabled lane gives ErrNotFound here even though GetBarrier
  // returns it.
  return queryRow(*lease, kSelectBarriers + " WHERE id = ? AND enabled = 1", scanBarrier, id);
}

Result<BarrierConfig> Store::GetBarrier(const Context& ctx, const std::string& id) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return readBarrier(*lease, id);
}

// The caller's ID is replaced by "barrier-" followed by a random hex suffix.
Result<BarrierConfig> Store::CreateBarrier(const Context& ctx, const BarrierConfig& item) {
  auto suffix = randomHex(8);
  if (!suffix) return Fail(suffix.error());
  BarrierConfig created = item;
  created.ID = "barrier-" + *suffix;
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto inserted = insertBarrier(*lease, created, nowText()); !inserted) {
    return Fail(inserted.error());
  }
  return readBarrier(*lease, created.ID);
}

Result<BarrierConfig> Store::UpdateBarrier(const Context& ctx, const BarrierConfig& item) {
  // One lease from the read of the stored passwords to the read-back.
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stored = readBarrier(*lease, item.ID);
  if (!stored) return Fail(stored.error());
  BarrierConfig lane = storedLane(item);
  // An empty secret in the request keeps the stored one, so a client that does not send passwords
  // back leaves them in place.
  if (lane.Password.empty()) lane.Password = stored->Password;
  if (lane.CameraPassword.empty()) lane.CameraPassword = stored->CameraPassword;
  auto updated = execute(
      *lease,
      "UPDATE barriers SET name = ?, direction = ?, mode = ?, endpoint = ?, method = ?, "
      "request_body = ?, username = ?, password = ?, camera_url = ?, camera_username = ?, "
      "camera_password = ?, printer_mode = ?, printer_addr = ?, enabled = ?, updated_at = ? "
      "WHERE id = ?",
      lane.Name, lane.Direction, lane.Mode, lane.Endpoint, lane.Method, lane.RequestBody,
      lane.Username, lane.Password, lane.CameraURL, lane.CameraUsername, lane.CameraPassword,
      lane.PrinterMode, lane.PrinterAddr, lane.Enabled ? 1 : 0, nowText(), lane.ID);
  // A lane deleted between the read and the write changes no row and gives ErrNotFound.
  if (auto changed = requireChanged(*lease, updated); !changed) return Fail(changed.error());
  return readBarrier(*lease, item.ID);
}

Status Store::DeleteBarrier(const Context& ctx, const std::string& id) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return requireChanged(*lease, execute(*lease, "DELETE FROM barriers WHERE id = ?", id));
}

Status validateSettings(const Settings& settings) {
  // The length is counted in bytes after trimming, so the name must be at least two bytes long.
  if (trimSpace(settings.FacilityName).size() < 2) {
    return Fail("el nombre del estacionamiento es obligatorio");
  }
  // The rate must lie between 0 and 10,000,000 cents.
  if (settings.RateCents < 0 || settings.RateCents > 10000000) {
    return Fail("el costo del estacionamiento no es valido");
  }
  // Free minutes may be 0 to 1440; exit grace must be 1 to 1440.
  if (settings.FreeMinutes < 0 || settings.FreeMinutes > 1440 || settings.ExitGraceMinutes < 1 ||
      settings.ExitGraceMinutes > 1440) {
    return Fail("los minutos configurados no son validos");
  }
  // Counts bytes of the untrimmed value and does not check for letters. For example, "usd" passes
  // and UpdateSettings then stores "USD".
  if (settings.Currency.size() != 3) return Fail("la moneda debe tener tres letras");
  return {};
}

Status validateUser(const User& user, const std::string& password, bool passwordRequired) {
  std::string username = trimSpace(user.Username);
  // The user name is trimmed, then must be at least three bytes long with no ASCII blank or line
  // break inside it.
  if (username.size() < 3 || hasLineOrBlank(username)) {
    return Fail("el usuario debe tener al menos tres caracteres y no contener espacios");
  }
  if (trimSpace(user.DisplayName).size() < 2) return Fail("el nombre del usuario es obligatorio");
  // The role must be exactly "admin" or "operator"; "Admin" is rejected.
  if (user.Role != "admin" && user.Role != "operator") return Fail("el rol no es valido");
  // The length is checked when a password is required or one is given. An update with an empty
  // password and passwordRequired false passes.
  if ((passwordRequired || !password.empty()) && password.size() < 8) {
    return Fail("la contrasena debe tener al menos ocho caracteres");
  }
  return {};
}

Status validateBarrier(const BarrierConfig& item) {
  if (trimSpace(item.Name).size() < 2) return Fail("el nombre de la barrera es obligatorio");
  if (item.Direction != "entry" && item.Direction != "exit") {
    return Fail("la direccion de la barrera no es valida");
  }
  if (item.Mode != "simulate" && item.Mode != "http") {
    return Fail("el modo de la barrera no es valido");
  }
  // The endpoint is only required to be non-blank; it is not parsed as a URL.
  if (item.Mode == "http" && trimSpace(item.Endpoint).empty()) {
    return Fail("la URL es obligatoria para una barrera HTTP");
  }
  // The camera URL is optional and is checked only when non-empty.
  if (!item.CameraURL.empty() && !validCameraURL(item.CameraURL)) {
    return Fail("la URL de la camara LPR no es valida");
  }
  if (item.PrinterMode != "none" && item.PrinterMode != "simulate" &&
      item.PrinterMode != "network") {
    return Fail("el modo de impresora no es valido");
  }
  // Exit lanes must use printer mode "none"; only entry lanes print.
  if (item.Direction == "exit" && item.PrinterMode != "none") {
    return Fail("la impresora solo se configura en carriles de entrada");
  }
  if (item.PrinterMode == "network" && !validPrinterAddress(item.PrinterAddr)) {
    return Fail("la impresora requiere direccion host:puerto");
  }
  return {};
}

}  // namespace parking
