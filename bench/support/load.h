#pragma once
// The load the HTTP benchmarks send: vehicles that enter through the device
// API, pay at the console and leave through the device API, from a number of
// concurrent clients, each on its own kept-alive connection.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class Operation { Entry, Payment, Exit };

inline constexpr Operation kOperations[] = {Operation::Entry, Operation::Payment, Operation::Exit};

const char* operationName(Operation op);

struct Vehicle {
  std::string plate;
  std::string sessionID;  // set by its entry
};

// `count` vehicles whose plates begin with `prefix` (letters only).
std::vector<Vehicle> makeVehicles(std::string_view prefix, int count);

// The parking executable built beside the benchmarks, unless PARKING_BINARY names another.
std::string serverBinary();

struct PhaseResult {
  std::size_t done = 0;    // answered with the expected status
  std::size_t failed = 0;  // any other answer, or none
  // Entries refused because their ticket number clashed with another of the
  // same second (four hexadecimal characters of the stay's random id tell
  // them apart; such an entry is not retried). Not counted as failed; the
  // vehicle is left out of the later phases.
  std::size_t clashes = 0;
  double seconds = 0;
  std::vector<double> latencies;  // milliseconds, of every request sent
  std::string firstFailure;       // what the first failed request got

  double rate() const { return seconds > 0 ? double(done) / seconds : 0; }
};

// Sends `op` for every vehicle from `clients` threads (client k takes the
// vehicles k, k + clients, ...), stopping early at `limit`.
PhaseResult runPhase(int port, const std::string& cookie, Operation op,
                     std::vector<Vehicle>& vehicles, int clients, std::chrono::seconds limit);

}  // namespace bench
