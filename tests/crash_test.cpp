// The server killed outright (SIGKILL) while clients register entries and
// take payments: after a restart every entry and payment that a client saw
// acknowledged is there, the database is whole, and a cash cut adds up to the
// payments stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_loopback.h"
#include "peers/parking_server.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::HTTPConnection;
using testing::ParkingServer;
using testing::requestText;

// Number of client threads run against the server at once; each thread opens its own connection.
constexpr int kClients = 4;

// State shared by all client threads and guarded by mu. It holds only what the server
// acknowledged, so it is exactly what must still be in the database after the kill.
struct Acknowledged {
  std::mutex mu;
  std::vector<std::string> entries;                         // stay identifiers
  std::vector<std::pair<std::string, int64_t>> payments;  // stay and amount charged
};

// Enters and pays vehicles one after the other until the server stops answering.
void enterAndPay(int port, const std::string& cookie, int client, Acknowledged& acked) {
  // A single connection per client carries both the entry and the payment request. Once a send or
  // receive on it fails, that client stops.
  HTTPConnection conn(port);
  const std::string key = std::string("X-API-Key: ") + testing::kServerDeviceKey + "\r\n";
  for (int i = 0;; ++i) {
    // Each plate is unique per client and iteration. For example, client 2 at i = 5 gives
    // "CRS210005". The 10000 offset keeps the number at five digits while i stays below 90000.
    const std::string plate = "CRS" + std::to_string(client) + std::to_string(10000 + i);
    if (!conn.send(requestText("POST", "/api/device/lpr",
                               R"({"plate":")" + plate + R"(","lane":"entry"})", key))) {
      return;
    }
    auto entry = conn.receive();
    // An entry is recorded only after a 201 reply. A stay the server stored but whose reply was
    // lost in the kill is not expected, and is not checked either.
    if (!entry || entry->status != 201) return;
    const std::string id = nlohmann::json::parse(entry->body)["session"]["id"];
    {
      std::lock_guard lock(acked.mu);
      acked.entries.push_back(id);
    }
    // Pays the stay just created, using the admin session cookie.
    if (!conn.send(requestText("POST", "/api/sessions/" + id + "/pay", "{}", cookie))) return;
    auto paid = conn.receive();
    // The payment and the amount the server reported charging are recorded only after a 200 reply.
    if (!paid || paid->status != 200) return;
    const int64_t charged = nlohmann::json::parse(paid->body)["charged_cents"];
    std::lock_guard lock(acked.mu);
    acked.payments.emplace_back(id, charged);
  }
}

TEST(CrashConsistency, AcknowledgedEntriesAndPaymentsSurviveAKill) {
  // The temporary directory outlives both server instances, so the restarted server opens the same
  // database files.
  testing::TempDir base;
  // Without a free period every payment charges, so each one is a payment row.
  const std::map<std::string, std::string> env = {{"PARKING_FREE_MINUTES", "0"}};
  // Declared outside the first server's scope so the acknowledgements are still available after
  // that server is gone.
  Acknowledged acked;
  {
    ParkingServer server(PARKING_BINARY, base.path(), env);
    const int port = server.awaitStart();
    ASSERT_GT(port, 0) << server.process().out();
    const std::string cookie = testing::logInAsAdmin(port);
    ASSERT_FALSE(cookie.empty());

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop variable keeps changing. Everything else is
      // captured by reference and stays valid until the join below.
      clients.emplace_back([&, c] { enterAndPay(port, cookie, c, acked); });
    }
    // Waits for at least 60 acknowledged payments, or gives up after 60 seconds. The kill
    // therefore lands while the clients are in the middle of their work.
    const bool loaded = testing::waitUntil(
        [&] {
          std::lock_guard lock(acked.mu);
          return acked.payments.size() >= 60;
        },
        60s);
    // SIGKILL gives the server no chance to shut down, so only what it had already made durable
    // survives.
    server.process().signal(SIGKILL);
    // Every client returns once its next send or receive fails against the dead server, so these
    // joins finish.
    for (auto& t : clients) t.join();
    // Checked only after the join, because an ASSERT that returned early would leave joinable
    // threads behind.
    ASSERT_TRUE(loaded) << "the load did not get going";
    server.process().wait(10s);
  }

  // A second server on the same directory has to recover whatever the killed one left behind.
  ParkingServer restarted(PARKING_BINARY, base.path(), env);
  const int port = restarted.awaitStart();
  ASSERT_GT(port, 0) << restarted.process().out();

  testing::RawDB db(restarted.database());
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
  // Each acknowledged stay must be there exactly once: not lost and not duplicated.
  for (const std::string& id : acked.entries) {
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM parking_sessions WHERE id = '" + id + "'"), "1")
        << "entry " << id;
  }
  for (const auto& [id, charged] : acked.payments) {
    // The join yields one row per stay. The stay must be paid and have exactly one payment, whose
    // amount equals what the client was told it was charged.
    EXPECT_EQ(db.query("SELECT s.status, COUNT(p.id), SUM(p.amount_cents) FROM parking_sessions s "
                       "JOIN payments p ON p.session_id = s.id WHERE s.id = '" + id + "'"),
              (testing::RawDB::Rows{{"paid", "1", std::to_string(charged)}}))
        << "payment of " << id;
  }

  const std::string cookie = testing::logInAsAdmin(port);
  ASSERT_FALSE(cookie.empty());
  auto cut = testing::httpExchange(port, "POST", "/api/cuts", "{}", cookie);
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->status, 201) << cut->body;
  auto closed = nlohmann::json::parse(cut->body);
  // The cash cut is compared with every payment row, not only the acknowledged ones. Payments that
  // committed but whose reply was lost must be counted too.
  EXPECT_EQ(std::to_string(closed["payment_count"].get<int64_t>()),
            db.value("SELECT COUNT(*) FROM payments"));
  EXPECT_EQ(std::to_string(closed["total_cents"].get<int64_t>()),
            db.value("SELECT SUM(amount_cents) FROM payments"));

  // A clean exit (status 0) after SIGTERM shows that the recovered server still shuts down in
  // order.
  restarted.process().signal(SIGTERM);
  EXPECT_EQ(restarted.process().wait(30s), 0);
}

}  // namespace
}  // namespace parking
