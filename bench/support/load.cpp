/*
 * Sends one benchmark phase of device-API entries, console payments or device-API exits. send
 * issues one request over a KeptAliveClient and judges whether it is the expected success;
 * runPhase spreads the vehicles over client threads by stride, each thread counting and timing on
 * its own and merging into the shared PhaseResult under a mutex when it ends. An entry stores the
 * stay's id in its Vehicle, and payments and exits skip vehicles without one, so the phases only
 * do work when run in the order Entry, Payment, Exit on the same vector.
 */
#include "support/load.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "peers/http_connection.h"
#include "peers/parking_server.h"
#include "support/measure.h"

namespace bench {

namespace {

// One request of `op` for `vehicle`: the answer, and whether it is the expected success.
using parking::testing::HTTPAnswer;

std::pair<HTTPAnswer, bool> send(parking::testing::KeptAliveClient& conn, const std::string& cookie, Operation op,
                             Vehicle& vehicle) {
  // The device key authenticates entries and exits; payments send the console cookie instead.
  const std::string deviceKey = fmt::format("X-API-Key: {}\r\n", parking::testing::kServerDeviceKey);
  switch (op) {
    case Operation::Entry: {
      auto answer = conn.exchange("POST", "/api/device/lpr",
                                  fmt::format(R"({{"plate":"{}","lane":"entry"}})", vehicle.plate),
                                  deviceKey);
      // Parsing without exceptions turns a malformed body into a discarded value, which fails the
      // is_object check.
      auto json = nlohmann::json::parse(answer.body, nullptr, false);
      const bool ok = answer.status == 201 && json.is_object() && json["session"]["id"].is_string();
      if (ok) vehicle.sessionID = json["session"]["id"].get<std::string>();
      return {std::move(answer), ok};
    }
    case Operation::Payment: {
      auto answer = conn.exchange(
          "POST", fmt::format("/api/sessions/{}/pay", vehicle.sessionID), "{}", cookie);
      const bool ok = answer.status == 200;
      return {std::move(answer), ok};
    }
    case Operation::Exit: {
      auto answer = conn.exchange("POST", "/api/device/lpr",
                                  fmt::format(R"({{"plate":"{}","lane":"exit"}})", vehicle.plate),
                                  deviceKey);
      // Success is found by searching the body for the exact text "authorized":true, so other
      // spacing would not match.
      const bool ok =
          answer.status == 200 && answer.body.find(R"("authorized":true)") != std::string::npos;
      return {std::move(answer), ok};
    }
  }
  return {};
}

}  // namespace

const char* operationName(Operation op) {
  switch (op) {
    case Operation::Entry:
      return "entries";
    case Operation::Payment:
      return "payments";
    case Operation::Exit:
      return "exits";
  }
  return "";
}

std::vector<Vehicle> makeVehicles(std::string_view prefix, int count) {
  std::vector<Vehicle> vehicles;
  vehicles.reserve(std::size_t(count));
  // For example the prefix "ABC" and i = 42 give the plate "ABC000042", with no session yet.
  for (int i = 0; i < count; ++i) vehicles.push_back({fmt::format("{}{:06d}", prefix, i), {}});
  return vehicles;
}

std::string serverBinary() {
  const char* chosen = std::getenv("PARKING_BINARY");
  // An empty PARKING_BINARY counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : PARKING_SERVER_BINARY;
}

PhaseResult runPhase(int port, const std::string& cookie, Operation op,
                     std::vector<Vehicle>& vehicles, int clients, std::chrono::seconds limit) {
  PhaseResult result;
  std::mutex mu;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    // With 4 clients, thread 1 takes vehicles 1, 5, 9 and so on, so each Vehicle is written by a
    // single thread.
    threads.emplace_back([&, k] {
      parking::testing::KeptAliveClient conn(port);
      std::vector<double> latencies;
      std::size_t done = 0;
      std::size_t failed = 0;
      std::size_t clashes = 0;
      std::string firstFailure;
      // The deadline is checked only before each request; one already sent still completes and is
      // counted.
      for (std::size_t i = std::size_t(k); i < vehicles.size() && Clock::now() < deadline;
           i += std::size_t(clients)) {
        // Vehicles whose entry failed or clashed have no stay and are skipped without being
        // counted.
        if (op != Operation::Entry && vehicles[i].sessionID.empty()) continue;
        const auto sent = Clock::now();
        auto [answer, ok] = send(conn, cookie, op, vehicles[i]);
        // Failed requests are timed as well.
        latencies.push_back(millisSince(sent));
        if (ok) {
          ++done;
          continue;
        }
        // A clash is recognised by status 400 and the ticket-number column's name in the body.
        if (op == Operation::Entry && answer.status == 400 &&
            answer.body.find("parking_sessions.ticket_number") != std::string::npos) {
          ++clashes;
          continue;
        }
        ++failed;
        if (firstFailure.empty()) {
          firstFailure = fmt::format("{} {}: {} {}", operationName(op), vehicles[i].plate,
                                     answer.status, answer.body.substr(0, 200));
        }
      }
      std::lock_guard lock(mu);
      result.done += done;
      result.failed += failed;
      result.clashes += clashes;
      if (result.firstFailure.empty()) result.firstFailure = std::move(firstFailure);
      result.latencies.insert(result.latencies.end(), latencies.begin(), latencies.end());
    });
  }
  for (auto& t : threads) t.join();
  // The elapsed time covers thread creation and the joins, not only the requests.
  result.seconds = millisSince(start) / 1000;
  return result;
}

}  // namespace bench
