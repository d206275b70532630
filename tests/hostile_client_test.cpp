// The server executable against clients and cameras that misbehave: headers
// that never end, bodies far over the limit, hundreds of idle connections,
// and a camera that sends garbage, a part that never ends, then nothing.
// Through all of it other requests are answered and memory stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_loopback.h"
#include "peers/http_peer.h"
#include "peers/parking_server.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::HTTPConnection;
using testing::httpExchange;
using testing::ParkingServer;
using testing::requestText;
using Steady = std::chrono::steady_clock;

constexpr long kMiB = 1024;  // in KiB

std::string deviceKey() { return std::string("X-API-Key: ") + testing::kServerDeviceKey + "\r\n"; }

// A plate reading at the main entry lane, on a new connection.
std::optional<testing::HTTPAnswer> enter(int port, const std::string& plate) {
  return httpExchange(port, "POST", "/api/device/lpr",
                      R"({"plate":")" + plate + R"(","lane":"entry"})", deviceKey());
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server.awaitStart();
    ASSERT_GT(port, 0) << server.process().out();
  }
  void TearDown() override {
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(20s), 0) << server.process().out();
  }

  testing::TempDir base;
  ParkingServer server{PARKING_BINARY, base.path()};
  int port = 0;
};

TEST_F(HostileClients, HeadersThatNeverEndAreDroppedAfterFiveSeconds) {
  // One client sends nothing, another trickles a header line a byte at a time.
  HTTPConnection silent(port);
  HTTPConnection trickling(port);
  ASSERT_TRUE(silent.connected() && trickling.connected());
  const auto start = Steady::now();
  // When a write first fails: the one after the server's close.
  Steady::duration dropped{};
  std::thread trickle([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: ";
    for (std::size_t i = 0; Steady::now() - start < 15s; ++i) {
      if (!trickling.send(std::string(1, i < head.size() ? head[i] : 'a'))) break;
      std::this_thread::sleep_for(200ms);
    }
    dropped = Steady::now() - start;
  });

  // Others are answered meanwhile.
  auto probe = httpExchange(port, "GET", "/healthz");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->status, 200);

  EXPECT_FALSE(silent.closedByServer(3s));
  EXPECT_TRUE(silent.closedByServer(6s));
  trickle.join();
  EXPECT_GT(dropped, 4s);
  EXPECT_LT(dropped, 10s);
}

TEST_F(HostileClients, BodiesOverOneMebibyteAreRefusedWithoutBeingHeld) {
  const long before = server.memory().value_or(testing::Memory{}).peakKiB;

  // A declared gibibyte is refused before any of it is read.
  HTTPConnection declared(port);
  ASSERT_TRUE(declared.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 1073741824\r\n\r\n"));
  auto refused = declared.receive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"error\":\"Solicitud JSON invalida\"}\n");
  EXPECT_TRUE(declared.closedByServer(5s));

  // A chunked body of 64 MiB: the server stops reading it at the limit, and at
  // most drains the rest before it closes.
  HTTPConnection chunked(port);
  ASSERT_TRUE(chunked.send(
      "POST /api/device/lpr HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" +
      deviceKey() + "\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  bool sentAll = true;
  for (int i = 0; i < 1024 && sentAll; ++i) sentAll = chunked.send(chunk);
  if (sentAll) {
    auto tooLong = chunked.receive();
    ASSERT_TRUE(tooLong.has_value());
    EXPECT_EQ(tooLong->status, 400);
  }
  EXPECT_TRUE(chunked.closedByServer(5s));

  EXPECT_LT(server.memory().value_or(testing::Memory{}).peakKiB - before, 16 * kMiB);
  auto answer = enter(port, "BIG111");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 201);
}

TEST_F(HostileClients, TwoHundredIdleConnectionsDoNotStarveOthers) {
  // Half have been served once and wait kept alive; half have sent nothing yet.
  std::vector<std::unique_ptr<HTTPConnection>> served;
  std::vector<std::unique_ptr<HTTPConnection>> waiting;
  for (int i = 0; i < 100; ++i) {
    served.push_back(std::make_unique<HTTPConnection>(port));
    ASSERT_TRUE(served.back()->send(requestText("GET", "/healthz")));
    auto first = served.back()->receive();
    ASSERT_TRUE(first.has_value());
    waiting.push_back(std::make_unique<HTTPConnection>(port));
    ASSERT_TRUE(waiting.back()->connected());
  }

  HTTPConnection other(port);
  ASSERT_TRUE(other.send(requestText("POST", "/api/device/lpr",
                                     R"({"plate":"IDL111","lane":"entry"})", deviceKey())));
  auto answer = other.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 201);

  for (auto& conn : served) {
    ASSERT_TRUE(conn->send(requestText("GET", "/healthz")));
    auto again = conn->receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200);
  }
}

// A camera whose every alert stream the test writes by hand.
class Camera {
 public:
  Camera()
      : peer_([this](const testing::HttpRequest&, std::shared_ptr<testing::HttpConnection> conn) {
          conn->writeHead(200, "OK", {{"Content-Type", "multipart/mixed; boundary=frame"}});
          std::lock_guard lock(mu_);
          streams_.push_back(std::move(conn));
        }) {}

  std::string url() const { return peer_.url("/"); }

  // The index-th stream opened (from 0), once the connector has opened it.
  std::shared_ptr<testing::HttpConnection> stream(std::size_t index) {
    if (!testing::waitUntil(
            [&] {
              std::lock_guard lock(mu_);
              return streams_.size() > index;
            },
            20s)) {
      return nullptr;
    }
    std::lock_guard lock(mu_);
    return streams_[index];
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<testing::HttpConnection>> streams_;
  testing::HttpPeer peer_;
};

// An event part after its boundary line, ended by the next boundary line.
std::string plateEvent(const std::string& plate) {
  return "Content-Type: application/xml\r\n\r\n<Event><licensePlate>" + plate +
         "</licensePlate></Event>\r\n--frame\r\n";
}

TEST(HostileCamera, GarbageAnEndlessPartAndAStallLeaveTheServerWorking) {
  testing::TempDir base;
  Camera camera;
  ParkingServer server(PARKING_BINARY, base.path(), {{"PARKING_ENTRY_CAMERA_URL", camera.url()}});
  const int port = server.awaitStart();
  ASSERT_GT(port, 0) << server.process().out();
  testing::RawDB db(server.database());
  auto entered = [&](const std::string& plate) {
    return testing::waitUntil(
        [&] {
          return db.value("SELECT COUNT(*) FROM parking_sessions WHERE plate = '" + plate + "'") ==
                 "1";
        },
        20s);
  };

  // Garbage before the first boundary is skipped; a broken part header ends
  // the stream, and the connector comes back.
  auto first = camera.stream(0);
  ASSERT_NE(first, nullptr);
  std::string garbage(1 << 20, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 2654435761u) >> 13);
  ASSERT_TRUE(first->write(garbage));
  ASSERT_TRUE(first->write("\r\n--frame\r\n" + plateEvent("GRB111")));
  EXPECT_TRUE(entered("GRB111"));
  ASSERT_TRUE(first->write("\x01\x02 no es una cabecera\r\n\r\n"));
  EXPECT_TRUE(first->waitClosed(10s));

  // A part of 64 MiB without an end in sight is read in bounded memory, and
  // the stream goes on after it.
  auto second = camera.stream(1);
  ASSERT_NE(second, nullptr);
  const long before = server.memory().value_or(testing::Memory{}).peakKiB;
  ASSERT_TRUE(second->write("--frame\r\nContent-Type: application/xml\r\n\r\n<r>"));
  const std::string flood(1 << 20, '<');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(second->write(flood));
  ASSERT_TRUE(second->write("\r\n--frame\r\n" + plateEvent("END222")));
  EXPECT_TRUE(entered("END222"));
  EXPECT_LT(server.memory().value_or(testing::Memory{}).peakKiB - before, 16 * kMiB);

  // The camera stalls in the middle of a part: the server keeps serving and
  // still stops promptly.
  ASSERT_TRUE(second->write("Content-Type: application/xml\r\n\r\n<r><plate>HAL"));
  auto answer = enter(port, "STL333");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 201);
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(20s), 0) << server.process().out();
}

}  // namespace
}  // namespace parking
