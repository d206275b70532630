/*
 * Wraps the store's single SQLite connection. Database::Acquire locks a timed mutex and yields a
 * Lease, which records the holder's Context so that the progress handler can interrupt a running
 * statement once that context ends; the Lease's destructor clears the context and unlocks.
 * Prepared statements are cached by exact SQL text for the connection's life and handed out as
 * Statement views that reset when destroyed. A Transaction runs BEGIN IMMEDIATE on a lease and
 * rolls back unless Commit succeeds. Statements and transactions must not outlive their lease.
 */
#include "parking/db.h"

#include <chrono>

namespace parking {

namespace {

Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

}  // namespace

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  // A moved-from Statement has a null handle, so only the last owner resets the cached statement.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    // Resetting returns the cached statement to its start and drops stale parameters; otherwise
    // the next prepare of the same SQL would resume mid-result.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die right after binding.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code is a failure, and its message is read from the connection.
  return Fail(sqliteError(db_));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  // The length comes from the byte count, not a terminator, so embedded NUL bytes are kept.
  return std::string(data, std::size_t(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// Assumes Acquire has already locked the mutex; the destructor unlocks it.
Lease::Lease(Database& db, const Context& ctx) : db_(&db) { db.leaseContext_ = ctx; }

Lease::Lease(Lease&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Lease::~Lease() {
  if (db_ == nullptr) return;
  // The context is cleared before unlocking, so the next holder never runs under the previous
  // holder's context.
  db_->leaseContext_.reset();
  db_->mu_.unlock();
}

Result<Statement> Lease::prepare(std::string_view sql) {
  auto& cache = db_->cache_;
  std::string key(sql);
  auto it = cache.find(key);
  if (it == cache.end()) {
    sqlite3_stmt* stmt = nullptr;
    // On failure nothing is cached; on success the statement lives until the Database is
    // destroyed. Queries that differ only in spacing get separate entries.
    int rc = sqlite3_prepare_v3(db_->db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(sqliteError(db_->db_));
    }
    it = cache.emplace(std::move(key), stmt).first;
  }
  return Statement(it->second, db_->db_);
}

Status Lease::exec(std::string_view sql) {
  // Copied so that sqlite3_exec receives a NUL-terminated script.
  std::string script(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_->db_, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite's own message is preferred, then freed with sqlite3_free, which is the allocator that
    // produced it.
    Error err(message != nullptr ? message : sqlite3_errmsg(db_->db_));
    sqlite3_free(message);
    return Fail(err);
  }
  return {};
}

int64_t Lease::changes() const { return sqlite3_changes64(db_->db_); }

int64_t Lease::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_->db_); }

sqlite3* Lease::handle() const { return db_->db_; }

Result<Transaction> Transaction::Begin(Lease& lease) {
  if (auto ok = lease.exec("BEGIN IMMEDIATE"); !ok) return Fail(ok.error());
  return Transaction(lease);
}

Transaction::Transaction(Transaction&& other) noexcept : lease_(other.lease_) {
  other.lease_ = nullptr;
}

Transaction::~Transaction() {
  if (lease_ != nullptr) (void)lease_->exec("ROLLBACK");
}

Status Transaction::Commit() {
  Lease* lease = lease_;
  auto ok = lease->exec("COMMIT");
  // Only a successful COMMIT disarms the destructor; after a failed one the destructor still rolls
  // back.
  if (ok) lease_ = nullptr;
  return ok;
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  std::unique_ptr<Database> db(new Database());
  // With NOMUTEX, SQLite does no locking for this connection; mu_ alone serialises its use.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr) != SQLITE_OK) {
    // A handle allocated despite the failure is closed by the Database destructor as the
    // unique_ptr unwinds.
    Error err = db->db_ != nullptr ? sqliteError(db->db_) : Error("sqlite: sin memoria");
    return Fail(err);
  }
  // With extended codes off, step compares against the primary codes ROW and DONE.
  sqlite3_extended_result_codes(db->db_, 0);
  // A cancelled caller interrupts the statement it is running.
  sqlite3_progress_handler(
      db->db_, 1000,
      [](void* self) -> int {
        const auto& ctx = static_cast<Database*>(self)->leaseContext_;
        return ctx && ctx->Done() ? 1 : 0;
      },
      db.get());
  auto lease = db->Acquire(Context::Background());
  if (!lease) return Fail(lease.error());
  auto ok = lease->exec(
      "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  if (!ok) return Fail(ok.error());
  return db;
}

Database::~Database() {
  // Cached statements are finalised before the close so the connection is not left open waiting on
  // them.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<Lease> Database::Acquire(const Context& ctx) {
  // The 50 ms slices let a waiter notice cancellation or an expired deadline while the connection
  // is busy.
  while (!mu_.try_lock_for(std::chrono::milliseconds(50))) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  // Checked again after locking, so an ended context never receives a lease.
  if (auto err = ctx.Err()) {
    mu_.unlock();
    return Fail(*err);
  }
  return Lease(*this, ctx);
}

}  // namespace parking
