#pragma once
// A thin RAII layer over the one SQLite connection of the store. The
// connection is used by one caller at a time: a Lease holds it for a
// statement or a whole transaction; waiting for it ends with the Context.
// Prepared statements are cached on the connection and reset after each use.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "parking/context.h"
#include "parking/errors.h"

namespace parking {

class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, int64_t(value)); }
  Statement& bind(int index, std::nullptr_t);
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until the statement is done (for writes).
  Status run();
  // Steps through every row, calling `visit(*this)` on each; the first
  // failure (of a step or of `visit`) ends the walk and is returned.
  template <class Visit>
  Status eachRow(Visit&& visit) {
    for (;;) {
      auto row = step();
      if (!row) return Fail(row.error());
      if (!*row) return {};
      if (Status ok = visit(std::as_const(*this)); !ok) return ok;
    }
  }

  bool isNull(int column) const;
  std::string text(int column) const;  // NULL reads as empty
  std::optional<std::string> optionalText(int column) const;
  int64_t integer(int column) const;  // NULL reads as 0

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class Database;

// Exclusive use of the connection until destroyed.
class Lease {
 public:
  Lease(Database& db, const Context& ctx);
  Lease(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // A cached prepared statement for `sql`, ready to bind.
  Result<Statement> prepare(std::string_view sql);
  // Runs a script of statements without parameters.
  Status exec(std::string_view sql);
  // Runs a query whose one row holds one integer (a count, a sum, a maximum).
  template <class... Args>
  Result<int64_t> queryInt(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->bindAll(args...).step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail("la consulta no devolvio ninguna fila");
    return stmt->integer(0);
  }
  int64_t changes() const;
  int64_t lastInsertRowid() const;
  sqlite3* handle() const;

 private:
  Database* db_;
};

// A write transaction on a lease (it takes the write lock at its start, so a
// later write never fails on a busy snapshot): rolled back on destruction
// unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Lease& lease);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Lease& lease) : lease_(&lease) {}
  Lease* lease_;
};

class Database {
 public:
  // Opens the file (or ":memory:") with a 5000 ms busy timeout, WAL journaling
  // and enforced foreign keys.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection until `ctx` ends.
  Result<Lease> Acquire(const Context& ctx);

 private:
  friend class Lease;
  Database() = default;

  sqlite3* db_ = nullptr;
  std::timed_mutex mu_;
  std::optional<Context> leaseContext_;  // the lease holder's, consulted by the progress handler
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace parking
