#pragma once
// A Service over a real store, fake lane devices that record their calls, a
// clock the test moves by hand, and a captured log.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parking/service.h"
#include "support.h"

namespace parking::testing {

// 2025-03-14 09:30:15 UTC, a Friday.
inline const Time kFixtureStart = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14) +
                                  std::chrono::hours(9) + std::chrono::minutes(30) +
                                  std::chrono::seconds(15);

// The environment defaults: rate 2000, 10 free minutes, 15 minutes to leave.
inline Config fixtureConfig() {
  Config cfg;
  cfg.FacilityName = "Estacionamiento Central";
  cfg.Currency = "MXN";
  cfg.RateCents = 2000;
  cfg.FreeMinutes = 10;
  cfg.ExitGrace = std::chrono::minutes(15);
  cfg.AdminUser = "admin";
  cfg.AdminPassword = "clave-de-prueba";
  cfg.BarrierMode = "simulate";
  cfg.BarrierMethod = "PUT";
  return cfg;
}

// Runs `hook` once, outside the lock, if one is pending.
class OneShotHook {
 public:
  void set(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void run() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

// Stands still until moved. A hook set with onNextRead runs inside the next
// reading, on the reading thread (to act while an operation is mid-way).
class FakeClock {
 public:
  Time read() {
    hook_.run();
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void onNextRead(std::function<void()> hook) { hook_.set(std::move(hook)); }

 private:
  std::mutex mu_;
  Time now_ = kFixtureStart;
  OneShotHook hook_;
};

// Records every lane it is asked to open; fails with a set message.
class FakeBarrier : public Barrier {
 public:
  Status Open(const Context&, const std::string& lane) override {
    hook_.run();
    std::lock_guard lock(mu_);
    opened_.push_back(lane);
    if (!failure_.empty()) return Fail(failure_);
    return {};
  }
  void fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  void repair() { fail(""); }
  // A hook that runs inside the next opening, before it answers.
  void onNextOpen(std::function<void()> hook) { hook_.set(std::move(hook)); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::string failure_;
  OneShotHook hook_;
};

struct PrintedTicket {
  Session session;
  std::string facilityName;  // of the configuration given to the printer
  std::string address;       // of a network printer; empty for the ticket-file printer
};

// Records every ticket it is asked to print; fails with a set message.
class FakePrinter : public Printer {
 public:
  Status Print(const Context& ctx, const Session& session, const Config& cfg) override {
    return printAt(ctx, session, cfg, "");
  }
  Status printAt(const Context&, const Session& session, const Config& cfg,
                 const std::string& address) {
    std::lock_guard lock(mu_);
    tickets_.push_back({session, cfg.FacilityName, address});
    if (!failure_.empty()) return Fail(failure_);
    return {};
  }
  void fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  std::vector<PrintedTicket> tickets() {
    std::lock_guard lock(mu_);
    return tickets_;
  }

 private:
  std::mutex mu_;
  std::vector<PrintedTicket> tickets_;
  std::string failure_;
};

// The printer made for one network ticket, printing into a shared fake.
class NetworkPrinterHandle : public Printer {
 public:
  NetworkPrinterHandle(FakePrinter& target, std::string address)
      : target_(target), address_(std::move(address)) {}
  Status Print(const Context& ctx, const Session& session, const Config& cfg) override {
    return target_.printAt(ctx, session, cfg, address_);
  }

 private:
  FakePrinter& target_;
  std::string address_;
};

enum class StoreLocation {
  Memory,
  File,  // needed for runSQL
};

class ServiceFixture {
 public:
  explicit ServiceFixture(Config config = fixtureConfig(),
                          StoreLocation where = StoreLocation::Memory)
      : cfg(std::move(config)),
        dbPath(where == StoreLocation::Memory ? ":memory:" : (dir.path() / "parking.db").string()),
        store(openStore(dbPath, cfg)),
        service(
            *store, barrier, printer, cfg, log.logger(),
            [this](const std::string& address) {
              return std::make_unique<NetworkPrinterHandle>(networkPrinter, address);
            },
            [this] { return clock.read(); }) {}

  // The events in the order they were written.
  std::vector<Event> events() {
    auto listed = store->ListEvents(ctx, 1000);
    if (!listed) throw std::runtime_error("events: " + listed.error().message());
    return {listed->rbegin(), listed->rend()};
  }
  std::vector<std::string> eventKinds() {
    std::vector<std::string> kinds;
    for (const Event& e : events()) kinds.push_back(e.Kind);
    return kinds;
  }

  Session stay(const std::string& id) {
    auto found = store->FindByID(ctx, id);
    if (!found) throw std::runtime_error("stay " + id + ": " + found.error().message());
    return *found;
  }

  // Changes a stored lane.
  void editLane(const std::string& id, const std::function<void(BarrierConfig&)>& edit) {
    auto lane = store->GetBarrier(ctx, id);
    if (!lane) throw std::runtime_error("lane " + id + ": " + lane.error().message());
    edit(*lane);
    if (auto updated = store->UpdateBarrier(ctx, *lane); !updated) {
      throw std::runtime_error("lane " + id + ": " + updated.error().message());
    }
  }

  // A stay that entered at the main entry; fails the test if refused.
  Session enter(const std::string& plate) {
    auto entered = service.RegisterEntry(ctx, plate, "");
    if (!entered) throw std::runtime_error("entry " + plate + ": " + entered.error().message());
    return entered->Session;
  }

  // A cash payment of what the stay owes now; fails the test if refused.
  Session pay(const std::string& id) {
    auto paid = service.Pay(ctx, id, "cash", "", nullptr);
    if (!paid) throw std::runtime_error("payment " + id + ": " + paid.error().message());
    return paid->Session;
  }

  // Runs SQL on a second connection to the database file (a File store only),
  // for instance to plant a trigger that makes one kind of write fail, and
  // returns the rows as text (NULL as empty).
  std::vector<std::vector<std::string>> runSQL(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    auto collect = [](void* out, int columns, char** values, char**) {
      auto& table = *static_cast<std::vector<std::vector<std::string>>*>(out);
      table.emplace_back();
      for (int i = 0; i < columns; ++i) table.back().push_back(values[i] ? values[i] : "");
      return 0;
    };
    int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), collect, &rows, &message);
    std::string failure = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("runSQL: " + failure);
    return rows;
  }

  Context ctx = Context::Background();
  Config cfg;
  TempDir dir;
  std::string dbPath;
  std::unique_ptr<Store> store;
  FakeClock clock;
  FakeBarrier barrier;
  FakePrinter printer;         // the process-wide ticket-file printer
  FakePrinter networkPrinter;  // every printer made for a "network" lane
  CapturedLog log;
  Service service;

 private:
  static std::unique_ptr<Store> openStore(const std::string& path, const Config& cfg) {
    auto opened = Store::Open(path, &cfg);
    if (!opened) throw std::runtime_error("store: " + opened.error().message());
    return std::move(*opened);
  }
};

}  // namespace parking::testing
