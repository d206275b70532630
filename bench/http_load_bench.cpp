// Entries, payments and exits per second through HTTP, at 1, 8 and 32
// concurrent clients, against their floor.
//
// Each vehicle enters through the device API (POST /api/device/lpr on the
// entry lane), pays at the console (POST /api/sessions/{id}/pay with a
// session) and leaves through the device API (exit lane): three phases, each
// over every vehicle. The HTTP figures come from the server executable, started
// afresh with a new database for each number of clients.
//
// The floor: the same requests are first served once, one client at a time,
// by the same server stack in this process while every SQLite statement it
// runs is recorded with its values; those statements (commits included) are
// then replayed on a plain connection to a copy of the starting database, and
// only their execution is timed.
//
// The disk's flushes dominate both figures and vary with whatever else the
// machine does, so each round takes the floor right before its HTTP run and
// the summary gives the median of the rounds. A data folder on tmpfs
// (/dev/shm) leaves the flushes out and compares the software alone.
//
//   http_load_bench [VEHICLES [ROUNDS [FOLDER]]]
//     VEHICLES per run (default 1000), ROUNDS (default 3), FOLDER for the data (default /tmp)
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "parking/db.h"
#include "parking/hardware.h"
#include "parking/http.h"
#include "parking/http_server.h"
#include "parking/text.h"
#include "peers/parking_server.h"
#include "support/load.h"
#include "support/measure.h"
#include "support/sql_trace.h"

namespace {

using namespace std::chrono_literals;
using bench::Operation;

constexpr int kDefaultVehicles = 1000;
constexpr int kDefaultRounds = 3;
constexpr int kClientCounts[] = {1, 8, 32};
constexpr auto kPhaseLimit = 120s;

struct FloorPhase {
  std::size_t operations = 0;
  std::size_t statements = 0;
  std::size_t commits = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the replaying thread, during the steps

  double rate() const { return seconds > 0 ? double(operations) / seconds : 0; }
};

// The configuration the benchmark servers start with (see ParkingServer).
parking::Config floorConfig(const std::filesystem::path& db) {
  parking::Config cfg = parking::LoadConfig();
  cfg.DBPath = db.string();
  cfg.LogPath = (db.parent_path() / "parking.log").string();
  cfg.FreeMinutes = 0;  // every payment charges, as most do
  cfg.AdminUser = "admin";
  cfg.AdminPassword = parking::testing::kServerAdminPassword;
  cfg.DeviceAPIKey = parking::testing::kServerDeviceKey;
  return cfg;
}

// Serves the vehicles one request at a time with the server stack in this
// process, recording each phase's statements.
std::map<Operation, std::vector<std::string>> recordStatements(const parking::Config& cfg,
                                                               int vehicles) {
  std::map<Operation, std::vector<std::string>> recorded;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile(std::fopen(cfg.LogPath.c_str(), "a"),
                                                          std::fclose);
  if (!logFile) return recorded;
  parking::Logger logger({logFile.get()});
  auto store = parking::Store::Open(cfg.DBPath, &cfg);
  if (!store) return recorded;
  auto barrier = parking::NewBarrier(**store, logger);
  auto printer = parking::NewPrinter(cfg, logger);
  if (!printer) return recorded;
  parking::Service service(**store, *barrier, **printer, cfg, logger, parking::NewNetworkPrinter);
  parking::HTTPServer api(service, cfg, logger);
  parking::WebServer server(api.Handler());
  if (!server.Listen("127.0.0.1:0")) return recorded;
  std::thread serving([&] { (void)server.Serve(); });

  const std::string cookie = parking::testing::logInAsAdmin(server.Port());
  auto fleet = bench::makeVehicles("FLOOR", vehicles);
  for (Operation op : bench::kOperations) {
    bench::startRecording();
    auto phase = bench::runPhase(server.Port(), cookie, op, fleet, 1, kPhaseLimit);
    recorded[op] = bench::stopRecording();
    if (phase.failed > 0) {
      std::fprintf(stderr, "floor: %zu %s failed\n", phase.failed, bench::operationName(op));
    }
  }
  (void)server.Shutdown(parking::Context::Background().WithTimeout(8s));
  serving.join();
  return recorded;
}

// Runs the recorded statements on `db`, timing only their steps.
FloorPhase replay(sqlite3* db, const std::vector<std::string>& statements, int vehicles) {
  FloorPhase phase;
  phase.operations = std::size_t(vehicles);
  double millis = 0;
  auto cpuNow = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  for (const auto& sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s: %s\n", sqlite3_errmsg(db), sql.c_str());
      continue;
    }
    ++phase.statements;
    if (sql == "COMMIT" || (sqlite3_get_autocommit(db) && !sqlite3_stmt_readonly(stmt))) {
      ++phase.commits;
    }
    const auto start = bench::Clock::now();
    const double cpuStart = cpuNow();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
    }
    phase.cpuSeconds += cpuNow() - cpuStart;
    millis += bench::millisSince(start);
    sqlite3_finalize(stmt);
  }
  phase.seconds = millis / 1000;
  return phase;
}

// The recorded statements replayed on a new copy of the starting database.
std::map<Operation, FloorPhase> replayAll(const std::filesystem::path& start,
                                          const std::filesystem::path& copy,
                                          std::map<Operation, std::vector<std::string>>& recorded,
                                          int vehicles) {
  std::map<Operation, FloorPhase> floor;
  std::filesystem::copy_file(start, copy, std::filesystem::copy_options::overwrite_existing);
  auto db = parking::Database::Open(copy.string());
  if (!db) return floor;
  auto lease = (*db)->Acquire(parking::Context::Background());
  if (!lease) return floor;
  for (Operation op : bench::kOperations) floor[op] = replay(lease->handle(), recorded[op], vehicles);
  return floor;
}

struct HTTPPhase {
  bench::PhaseResult load;
  double serverCPUSeconds = 0;
};

std::map<Operation, HTTPPhase> measureHTTP(const std::filesystem::path& dir, int vehicles,
                                           int clients) {
  std::map<Operation, HTTPPhase> results;
  parking::testing::ParkingServer server(bench::serverBinary(), dir,
                                         {{"PARKING_FREE_MINUTES", "0"}});
  const int port = server.awaitStart();
  if (port == 0) {
    std::fprintf(stderr, "the server did not start:\n%s%s", server.process().out().c_str(),
                 server.process().err().c_str());
    return results;
  }
  const std::string cookie = parking::testing::logInAsAdmin(port);
  auto fleet = bench::makeVehicles("LOAD", vehicles);
  for (Operation op : bench::kOperations) {
    const double cpuBefore = server.cpuSeconds().value_or(0);
    results[op].load = bench::runPhase(port, cookie, op, fleet, clients, kPhaseLimit);
    results[op].serverCPUSeconds = server.cpuSeconds().value_or(0) - cpuBefore;
  }
  return results;
}

// Reads the optional positional argument `index` as an integer within [1, max].
bool readCount(int argc, char** argv, int index, int max, int& value) {
  if (argc <= index) return true;
  auto parsed = parking::parseInt64(argv[index]);
  if (!parsed || *parsed < 1 || *parsed > max) return false;
  value = int(*parsed);
  return true;
}

struct Round {
  std::map<Operation, FloorPhase> floor;
  std::map<Operation, HTTPPhase> http;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int vehicles = kDefaultVehicles;
  int rounds = kDefaultRounds;
  if (argc > 4 || !readCount(argc, argv, 1, 100000, vehicles) ||
      !readCount(argc, argv, 2, 20, rounds)) {
    std::fprintf(stderr, "uso: %s [VEHICULOS [RONDAS [CARPETA]]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path parent = argc > 3 ? argv[3] : "/tmp";
  bench::installStatementRecorder();
  std::string pattern = (parent / "parking-load-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  const std::filesystem::path root = pattern;

  // The statements are recorded once; the floor is taken again right before
  // each HTTP run, since the disk's speed varies with what else runs.
  const auto floorDir = root / "floor";
  std::filesystem::create_directories(floorDir);
  const parking::Config cfg = floorConfig(floorDir / "parking.db");
  {
    // The starting database, closed so that its copy is whole.
    if (auto store = parking::Store::Open(cfg.DBPath, &cfg); !store) return 1;
  }
  const auto start = floorDir / "start.db";
  std::filesystem::copy_file(cfg.DBPath, start);
  auto recorded = recordStatements(cfg, vehicles);
  if (recorded.size() != std::size(bench::kOperations)) {
    std::fprintf(stderr, "the floor's statements could not be recorded\n");
    return 1;
  }
  fmt::print("{} vehicles per run, {} rounds, data in {}\n", vehicles, rounds, parent.string());
  for (Operation op : bench::kOperations) {
    // The statements of the first vehicle, as an example of what is replayed.
    const auto& statements = recorded[op];
    const std::size_t each = statements.size() / std::size_t(vehicles);
    fmt::print("one of the {}:\n", bench::operationName(op));
    for (std::size_t i = 0; i < each; ++i) fmt::print("  {:.110}\n", statements[i]);
  }
  int status = 0;
  std::map<int, std::vector<Round>> results;
  for (int round = 1; round <= rounds; ++round) {
    for (int clients : kClientCounts) {
      Round r;
      r.floor = replayAll(start, floorDir / "replay.db", recorded, vehicles);
      if (r.floor.size() != std::size(bench::kOperations)) return 1;
      if (results.empty()) {
        fmt::print("floor = the same statements and commits on one connection, per operation:");
        for (Operation op : bench::kOperations) {
          const auto& f = r.floor[op];
          fmt::print(" {} {:.0f} statements and {:.0f} commits;", bench::operationName(op),
                     double(f.statements) / double(f.operations),
                     double(f.commits) / double(f.operations));
        }
        fmt::print("\n");
      }
      r.http = measureHTTP(root / fmt::format("http-{}-{}", clients, round), vehicles, clients);
      for (Operation op : bench::kOperations) {
        const auto& http = r.http[op].load;
        const auto latency = bench::summarize(http.latencies);
        fmt::print("round {} {:<9} {:2d} clients  http {:7.1f}/s  floor {:7.1f}/s  {:5.1f}%  "
                   "median {:7.2f} ms  p99 {:8.2f} ms  failed {}  ticket clashes {}\n",
                   round, bench::operationName(op), clients, http.rate(), r.floor[op].rate(),
                   100 * http.rate() / r.floor[op].rate(), latency.median, latency.p99,
                   http.failed, http.clashes);
        if (http.failed > 0 || http.done == 0) {
          status = 1;
          if (!http.firstFailure.empty()) fmt::print("  first failure: {}\n", http.firstFailure);
        }
      }
      results[clients].push_back(std::move(r));
    }
  }

  // Processor time per operation is steadier than wall time on a shared
  // machine: the server's (user and system, whole process) against the
  // replaying thread's.
  fmt::print("\nmedian of {} rounds:\n", rounds);
  for (Operation op : bench::kOperations) {
    for (int clients : kClientCounts) {
      std::vector<double> http, floor, ratio, httpCPU, floorCPU;
      for (auto& r : results[clients]) {
        const auto& h = r.http[op];
        const auto& f = r.floor[op];
        http.push_back(h.load.rate());
        floor.push_back(f.rate());
        ratio.push_back(100 * h.load.rate() / f.rate());
        httpCPU.push_back(1000 * h.serverCPUSeconds / double(std::max<std::size_t>(h.load.done, 1)));
        floorCPU.push_back(1000 * f.cpuSeconds / double(f.operations));
      }
      fmt::print("{:<9} {:2d} clients  http {:7.1f}/s  floor {:7.1f}/s  http/floor {:5.1f}%  "
                 "cpu per operation: server {:.3f} ms, floor {:.3f} ms\n",
                 bench::operationName(op), clients, median(http), median(floor), median(ratio),
                 median(httpCPU), median(floorCPU));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
