// Resident memory of the server process: idle after start, idle after a
// console user has looked around, at its highest during the load of 32
// concurrent clients (entries, payments and exits, as in http_load_bench),
// and idle again after that load.
//
//   memory_bench [VEHICLES]      VEHICLES under load, default 2000
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "parking/text.h"
#include "peers/http_connection.h"
#include "peers/parking_server.h"
#include "support/load.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultVehicles = 2000;
constexpr int kClients = 32;
// The pause before each idle reading gives the server time to settle after starting or after the
// requests.
constexpr auto kSettle = 2s;
constexpr auto kPhaseLimit = std::chrono::seconds(180);

void printMemory(const char* label, const parking::testing::ParkingServer& server) {
  auto memory = server.memory();
  // When the server's memory can't be read, the line is left out rather than printed as zero.
  if (!memory) return;
  fmt::print("{:<42} RSS {:7.1f} MiB\n", label, double(memory->residentKiB) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int vehicles = kDefaultVehicles;
  // With no argument the default count is used. One argument must fall within 1 to 100000, and
  // more than one is a usage error.
  if (argc == 2) {
    auto parsed = parking::parseInt64(argv[1]);
    if (!parsed || *parsed < 1 || *parsed > 100000) {
      std::fprintf(stderr, "uso: %s [VEHICULOS]\n", argv[0]);
      return 2;
    }
    vehicles = int(*parsed);
  } else if (argc > 2) {
    std::fprintf(stderr, "uso: %s [VEHICULOS]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/parking-memory-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;

  int status = 0;
  {
    // The server lives in this scope, so it is gone before its folder is removed below.
    parking::testing::ParkingServer server(bench::serverBinary(), root,
                                           {{"PARKING_FREE_MINUTES", "0"}});
    const int port = server.awaitStart();
    if (port == 0) {
      std::fprintf(stderr, "the server did not start:\n%s%s", server.process().out().c_str(),
                   server.process().err().c_str());
      return 1;
    }
    std::this_thread::sleep_for(kSettle);
    printMemory("idle after start", server);

    // One admin cookie serves both the console visit and the load phases.
    const std::string cookie = parking::testing::logInAsAdmin(port);
    {
      parking::testing::KeptAliveClient console(port);
      for (const char* path : {"/", "/assets/app.js", "/assets/app.css", "/api/dashboard",
                               "/api/cuts/preview", "/api/admin"}) {
        // Any answer other than 200 sets the exit status to 1, but the visit continues through the
        // remaining paths.
        if (console.exchange("GET", path, "", cookie).status != 200) status = 1;
      }
    }
    std::this_thread::sleep_for(kSettle);
    printMemory("idle after a console visit", server);

    // The highest resident size seen while the load runs, sampled every 10 ms.
    std::atomic<bool> loading = true;
    // The sampler thread writes highest as a plain long. Main reads it only after sampler.join(),
    // which orders the two.
    long highest = 0;
    std::thread sampler([&] {
      while (loading) {
        // Sampling every 10 ms can miss a brief spike, which is why the process's own peak is
        // printed as well.
        if (auto memory = server.memory()) highest = std::max(highest, memory->residentKiB);
        std::this_thread::sleep_for(10ms);
      }
    });
    auto fleet = bench::makeVehicles("MEM", vehicles);
    for (auto op : bench::kOperations) {
      auto phase = bench::runPhase(port, cookie, op, fleet, kClients, kPhaseLimit);
      fmt::print("{:<9} {} clients: {} done, {} failed, {} ticket clashes, {:.1f}/s\n",
                 bench::operationName(op), kClients, phase.done, phase.failed, phase.clashes,
                 phase.rate());
    }
    // Clearing the flag stops the sampler loop, and the join waits for its last sample.
    loading = false;
    sampler.join();
    fmt::print("{:<42} RSS {:7.1f} MiB\n",
               fmt::format("highest under {} clients", kClients).c_str(), double(highest) / 1024);
    // peakKiB is the process's high-water mark over its whole life, so it can exceed the highest
    // sampled value and includes the time before the load.
    if (auto memory = server.memory()) {
      fmt::print("{:<42} RSS {:7.1f} MiB\n", "peak of the process (VmHWM)",
                 double(memory->peakKiB) / 1024);
    }
    std::this_thread::sleep_for(kSettle);
    printMemory("idle after the load", server);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
