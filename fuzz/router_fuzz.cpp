// The process's route table, guards included, as a request without session,
// key or body meets it: the input is "METHOD TARGET". Every answer must be one
// the route table can give such a request, well formed: JSON answers parse
// and end with a line break, plain-text ones end with a line break, a 405
// names the allowed methods in order, a redirect says where.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "parking/hardware.h"
#include "parking/http.h"
#include "parking/service.h"

namespace {

using namespace parking;

// Everything the route table stands on, over a database in memory, its
// ticket folder in a temporary one. Nothing a request without credentials can
// reach writes to either.
struct Server {
  Server() {
    char pattern[] = "/tmp/parking-fuzz-XXXXXX";
    folder = mkdtemp(pattern);
    cfg = LoadConfig();
    cfg.DBPath = folder + "/parking.db";
    cfg.DeviceAPIKey = "clave-de-equipo-del-fuzzer";
    store = std::move(*Store::Open(":memory:", &cfg));
    barrier = NewBarrier(*store, logger);
    printer = std::move(*NewPrinter(cfg, logger));
    service = std::make_unique<Service>(*store, *barrier, *printer, cfg, logger, NewNetworkPrinter);
    api = std::make_unique<HTTPServer>(*service, cfg, logger);
    handler = api->Handler();
  }
  ~Server() { std::filesystem::remove_all(folder); }

  std::string folder;
  Config cfg;
  std::FILE* devNull = std::fopen("/dev/null", "w");
  Logger logger{{devNull}, LogLevel::Debug};
  std::unique_ptr<Store> store;
  std::unique_ptr<Barrier> barrier;
  std::unique_ptr<Printer> printer;
  std::unique_ptr<Service> service;
  std::unique_ptr<HTTPServer> api;
  HandlerFunc handler;
};

bool endsWithLineBreak(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// "GET, HEAD, POST": known methods, ascending, HEAD exactly when GET.
bool wellFormedAllow(const std::string& allow) {
  std::string previous;
  bool get = false;
  bool head = false;
  for (std::size_t at = 0; at <= allow.size();) {
    std::size_t end = allow.find(", ", at);
    if (end == std::string::npos) end = allow.size();
    std::string method = allow.substr(at, end - at);
    if (method.empty() || method <= previous) return false;
    get |= method == "GET";
    head |= method == "HEAD";
    previous = method;
    at = end + 2;
  }
  return get == head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  if (space == std::string_view::npos || space == 0) return 0;

  Request r;
  r.method = std::string(input.substr(0, space));
  r.target = std::string(input.substr(space + 1));
  r.path = percentDecode(std::string_view(r.target).substr(0, r.target.find('?')));
  Response w;
  server.handler(r, w);

  const std::string type = w.header("Content-Type");
  switch (w.status) {
    case 200:
    case 400:
    case 401:
    case 404:
      break;
    case 301:
      if (w.header("Location").empty()) __builtin_trap();
      break;
    case 405:
      if (!wellFormedAllow(w.header("Allow"))) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  if (type == "application/json; charset=utf-8") {
    if (!endsWithLineBreak(w.body) || !nlohmann::json::accept(w.body)) __builtin_trap();
  } else if (type == "text/plain; charset=utf-8") {
    if (!endsWithLineBreak(w.body)) __builtin_trap();
  } else if (w.status != 200 && w.status != 301) {
    __builtin_trap();
  }
  return 0;
}
