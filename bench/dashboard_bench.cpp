// Latency of the operator's dashboard over a large history (see make_history):
//   floor      the statements the dashboard runs, replayed on a plain
//              connection (every row stepped, every column read)
//   service    Service::Dashboard: the same reads, the records and the dues
//   + json     the record written as the JSON answer
//   http       GET /api/dashboard from the server executable, on one
//              kept-alive connection with a console session
//
//   dashboard_bench DB [ITERATIONS]      ITERATIONS defaults to 300
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parking/hardware.h"
#include "parking/service.h"
#include "parking/text.h"
#include "peers/http_connection.h"
#include "peers/parking_server.h"
#include "support/load.h"
#include "support/measure.h"
#include "support/sql_trace.h"

namespace {

constexpr int kDefaultIterations = 300;
// Each path is timed this many times unless a second argument sets the count; main accepts only
// values from 1 to 100000.
constexpr int kWarmUp = 5;

// Owns one read-only connection and the statements prepared on it. The destructor finalizes every
// prepared statement before it closes the connection. It also runs when prepareFloor stops
// partway, so statements prepared before a failure are still released.
struct Statements {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> prepared;

  ~Statements() {
    for (auto* stmt : prepared) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
};

// Opens `path` read-only and prepares each recorded statement once.
bool prepareFloor(const std::string& path, const std::vector<std::string>& sql, Statements& out) {
  // On failure the message is read from out.db, and the Statements destructor closes whatever
  // handle was left there.
  if (sqlite3_open_v2(path.c_str(), &out.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(out.db));
    return false;
  }
  for (const auto& text : sql) {
    sqlite3_stmt* stmt = nullptr;
    // The explicit byte length means each recorded text is compiled whole. The caller returns 1 on
    // the first statement that fails to prepare.
    if (sqlite3_prepare_v2(out.db, text.c_str(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sqlite3_errmsg(out.db), text.c_str());
      return false;
    }
    out.prepared.push_back(stmt);
  }
  return true;
}

// Steps every statement through all its rows, reading each column as text.
bool runFloor(const Statements& statements) {
  for (auto* stmt : statements.prepared) {
    int rc;
    // Reading every column as text makes the floor include the cost of producing each value, not
    // just of stepping past the rows.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
    }
    // The reset lets the next timed pass step the same statement from its start. It happens before
    // rc is checked, so a statement that failed is also left reusable.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

void printPlans(const Statements& statements) {
  for (auto* stmt : statements.prepared) {
    // The plan is asked for on a separate, throwaway statement, so the prepared one keeps its
    // state for the timed runs.
    const std::string plan = std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(stmt);
    fmt::print("  {}\n", sqlite3_sql(stmt));
    sqlite3_stmt* explain = nullptr;
    // A statement whose plan can't be prepared is still listed, just with no plan lines under it,
    // and the run goes on.
    if (sqlite3_prepare_v2(statements.db, plan.c_str(), -1, &explain, nullptr) != SQLITE_OK) {
      continue;
    }
    while (sqlite3_step(explain) == SQLITE_ROW) {
      // In EXPLAIN QUERY PLAN output, column 3 holds the detail text of each plan step.
      fmt::print("      {}\n", reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)));
    }
    sqlite3_finalize(explain);
  }
}

// The same database served by the executable (its log and tickets in a
// folder of their own).
bool measureHTTP(const std::string& path, int iterations) {
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern names the folder it created.
  char pattern[] = "/tmp/parking-dashboard-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::filesystem::path dir = pattern;
  bool ok = false;
  {
    parking::testing::ParkingServer server(
        bench::serverBinary(), dir, {{"PARKING_DB", std::filesystem::absolute(path).string()}});
    const int port = server.awaitStart();
    // A port of 0 means the server never reported a start. Both that case and a refused log-in
    // leave the cookie empty, which the next check catches.
    const std::string cookie = port != 0 ? parking::testing::logInAsAdmin(port) : "";
    if (cookie.empty()) {
      std::fprintf(stderr, "the server did not start or refused the log-in:\n%s%s",
                   server.process().out().c_str(), server.process().err().c_str());
    } else {
      parking::testing::KeptAliveClient conn(port);
      auto get = [&] { return conn.exchange("GET", "/api/dashboard", "", cookie).status == 200; };
      for (int i = 0; i < kWarmUp; ++i) get();
      auto samples = bench::timeEach(iterations, get);
      // The run counts as good only when timeEach returned one sample for each requested
      // iteration.
      ok = int(samples.size()) == iterations;
      bench::printSummary("http GET /api/dashboard", bench::summarize(std::move(samples)));
    }
  }
  // The error_code overload keeps a failed removal from throwing, and it leaves the function's
  // result unchanged.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "uso: %s BASE_DE_DATOS [ITERACIONES]\n", argv[0]);
    return 2;
  }
  int iterations = kDefaultIterations;
  if (argc == 3) {
    auto parsed = parking::parseInt64(argv[2]);
    if (!parsed || *parsed <= 0 || *parsed > 100000) {
      std::fprintf(stderr, "numero de iteraciones invalido: %s\n", argv[2]);
      return 2;
    }
    iterations = int(*parsed);
  }
  const std::string path = argv[1];
  bench::installStatementRecorder();

  parking::Config cfg = parking::LoadConfig();
  // The store and the floor connection must read the same file, so the loaded configuration's
  // database path is replaced.
  cfg.DBPath = path;
  parking::Logger logger({stderr}, parking::LogLevel::Warn);
  auto store = parking::Store::Open(path, &cfg);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  auto barrier = parking::NewBarrier(**store, logger);
  auto printer = parking::NewPrinter(cfg, logger);
  if (!printer) {
    std::fprintf(stderr, "%s\n", printer.error().message().c_str());
    return 1;
  }
  parking::Service service(**store, *barrier, **printer, cfg, logger, parking::NewNetworkPrinter);
  const auto ctx = parking::Context::Background();

  bool failed = false;
  // A failing call prints its error and sets failed instead of stopping. That lets every timed
  // loop finish, and main returns 1 at the end.
  auto dashboard = [&]() -> std::optional<parking::Dashboard> {
    auto board = service.Dashboard(ctx);
    if (board) return std::move(*board);
    std::fprintf(stderr, "%s\n", board.error().message().c_str());
    failed = true;
    return std::nullopt;
  };
  for (int i = 0; i < kWarmUp; ++i) dashboard();
  // Only the single call after the warm-up is recorded. Its statements become the floor, so the
  // floor replays the reads of exactly one dashboard.
  bench::startRecording();
  auto board = dashboard();
  const auto statements = bench::stopRecording();
  if (!board) return 1;
  fmt::print("dashboard: {} stays listed, {} events, occupied {}, entries today {}\n",
             board->Sessions.size(), board->Events.size(), board->Stats.Occupied,
             board->Stats.EntriesToday);

  Statements floor;
  // The floor uses its own read-only connection to the same file, apart from the store's
  // connections.
  if (!prepareFloor(path, statements, floor)) return 1;
  fmt::print("statements and plans:\n");
  printPlans(floor);

  bench::printSummary("floor (same statements)", bench::summarize(bench::timeEach(
                                                     iterations, [&] { return runFloor(floor); })));
  bench::printSummary("service Dashboard",
                      bench::summarize(bench::timeEach(iterations, [&] {
                        return dashboard().has_value();
                      })));
  bench::printSummary("service Dashboard + JSON",
                      bench::summarize(bench::timeEach(iterations, [&] {
                        auto b = dashboard();
                        if (!b) return false;
                        // A non-empty dump counts as success, so this figure includes building and
                        // serializing the JSON answer.
                        return !parking::Json(*b).dump().empty();
                      })));
  if (failed) return 1;
  // The HTTP figure is taken last, from a separate server process on the same database.
  return measureHTTP(path, iterations) ? 0 : 1;
}
