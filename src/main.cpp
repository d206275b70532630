// The parking server: reads the configuration, opens the log and the
// database, builds the devices, the service and the HTTP server, starts the
// cameras and serves until an interrupt or termination signal, then shuts the
// server down within 8 seconds. A second start while a copy is serving on the
// same address only opens the console in the browser.
//
// Exit statuses: 0 after a signal or when a copy was already running; 1 when
// the database, the printer, the listener or the serving fails; 2 when the
// log file cannot be set up.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "parking/camera.h"
#include "parking/config.h"
#include "parking/hardware.h"
#include "parking/http.h"
#include "parking/http_server.h"
#include "parking/lifecycle.h"
#include "parking/log.h"
#include "parking/service.h"
#include "parking/store.h"

using namespace parking;
using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownGrace = 8s;
constexpr auto kBrowserDelay = 350ms;
// Free memory that each request's threads keep instead of handing it back to
// the system. Below this, every request that briefly needs SQLite's temporary
// b-trees (about 100 KiB each) would return those pages and fault them in again.
constexpr int kKeptFreeMemory = 1 << 20;

void waitUntilDone(const Context& ctx) {
  while (!ctx.Done()) ctx.Sleep(24h);
}

}  // namespace

int main() {
  mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
  Config cfg = LoadConfig();

  auto logFile = openLogFile(cfg.LogPath);
  if (!logFile) {
    std::fprintf(stderr, "%s\n", logFile.error().message().c_str());
    return 2;
  }
  Logger logger({stdout, logFile->get()});

  auto store = Store::Open(cfg.DBPath, &cfg);
  if (!store) {
    logger.Error("no se pudo abrir la base de datos", {{"error", store.error()}});
    return 1;
  }
  auto barrier = NewBarrier(**store, logger);
  auto printer = NewPrinter(cfg, logger);
  if (!printer) {
    logger.Error("no se pudo iniciar la impresora", {{"error", printer.error()}});
    return 1;
  }
  Service service(**store, *barrier, **printer, cfg, logger, NewNetworkPrinter);
  HTTPServer api(service, cfg, logger);
  WebServer server(api.Handler());
  std::string url = serverURL(cfg.Addr);

  if (auto listening = server.Listen(cfg.Addr); !listening) {
    if (existingServerAvailable(url)) {
      logger.Info("el sistema ya estaba iniciado", {{"url", url}});
      if (cfg.OpenBrowser) (void)openBrowser(url);
      return 0;
    }
    logger.Error("no se pudo iniciar el servidor",
                 {{"address", cfg.Addr}, {"error", listening.error()}});
    return 1;
  }
  url = serverURL(withPort(cfg.Addr, server.Port()));

  StopSignals signals;
  const Context& stop = signals.context();
  auto cameras = StartCameraConnectors(stop, service, logger);

  logger.Info("sistema de estacionamiento iniciado",
              {{"url", url}, {"database", cfg.DBPath}, {"log", cfg.LogPath}});
  if (cfg.AdminPassword == kDefaultAdminPassword) {
    logger.Warn("cambie PARKING_ADMIN_PASSWORD antes de usar el sistema en produccion");
  }
  std::thread serving([&] {
    if (auto served = server.Serve(); !served) {
      logger.Error("servidor detenido", {{"error", served.error()}});
      std::_Exit(1);
    }
  });
  std::thread browser;
  if (cfg.OpenBrowser) {
    browser = std::thread([&] {
      if (!stop.Sleep(kBrowserDelay)) return;
      if (auto opened = openBrowser(url); !opened) {
        logger.Warn("no se pudo abrir el navegador", {{"error", opened.error()}});
      }
    });
  }

  waitUntilDone(stop);

  auto stopped = server.Shutdown(Context::Background().WithTimeout(kShutdownGrace));
  if (!stopped) logger.Error("apagado incompleto", {{"error", stopped.error()}});
  signals.Restore();
  if (!stopped) {
    // Requests still running use the store and the log: leave both to the
    // operating system rather than close them under those requests. Every
    // committed change is already in the database file.
    std::_Exit(0);
  }
  serving.join();
  if (browser.joinable()) browser.join();
  cameras.reset();
  // The store closes before the log file as the locals go out of scope.
  return 0;
}
