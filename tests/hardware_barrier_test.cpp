// The barrier driver against a real store and a real HTTP controller on
// loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "parking/hardware.h"
#include "parking/store.h"
#include "peers/http_peer.h"
#include "peers/loopback.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::CapturedLog;
using testing::HttpConnection;
using testing::HttpPeer;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::respondWith;

// A handler that leaves every request unanswered.
void neverAnswer(const HttpRequest&, std::shared_ptr<HttpConnection>) {}

// Each test gets a fresh in-memory store and a barrier driver built on that store and a captured
// log. The tests rely on the store providing a lane reached as "entry" and one with the ID
// "exit-main".
class BarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.FacilityName = "Estacionamiento Central";
    cfg.Currency = "MXN";
    cfg.AdminUser = "admin";
    cfg.AdminPassword = "clave-de-prueba";
    cfg.BarrierMode = "simulate";
    cfg.BarrierMethod = "PUT";
    auto opened = Store::Open(":memory:", &cfg);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
    barrier = NewBarrier(*store, log.logger());
  }

  // An enabled entry lane that opens by HTTP at `endpoint`.
  BarrierConfig httpLane(const std::string& endpoint) {
    // An enabled entry lane in http mode with no printer. Individual tests override the method,
    // body and credentials on the copy it returns.
    BarrierConfig lane;
    lane.Name = "Carril de prueba";
    lane.Direction = "entry";
    lane.Mode = "http";
    lane.Endpoint = endpoint;
    lane.Method = "PUT";
    lane.RequestBody = "<BarrierGate><command>open</command></BarrierGate>";
    lane.PrinterMode = "none";
    lane.Enabled = true;
    return lane;
  }

  // Returns the new lane's ID. On failure it records the failure and returns an empty ID, and the
  // following open then fails as well.
  std::string addLane(const BarrierConfig& lane) {
    auto created = store->CreateBarrier(Context::Background(), lane);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? created->ID : "";
  }

  Status open(const std::string& reference, const Context& ctx = Context::Background()) {
    return barrier->Open(ctx, reference);
  }

  // Members are destroyed in reverse order, so the barrier goes before the store and the log it
  // was built with.
  CapturedLog log;
  std::unique_ptr<Store> store;
  std::unique_ptr<Barrier> barrier;
};

// A simulated lane makes no HTTP request. Opening it only logs the lane's name and direction.
TEST_F(BarrierTest, SimulatedLaneOnlyLogs) {
  ASSERT_TRUE(open("entry").has_value());
  EXPECT_NE(log.text().find(
                R"(msg="barrera simulada abierta" barrier="Entrada principal" direction=entry)"),
            std::string::npos)
      << log.text();
}

TEST_F(BarrierTest, UnavailableLaneNamesTheReferenceAsPassed) {
  auto exitLane = store->GetBarrier(Context::Background(), "exit-main");
  ASSERT_TRUE(exitLane.has_value());
  // Disabling exit-main makes it unavailable under both "exit" and "exit-main".
  exitLane->Enabled = false;
  ASSERT_TRUE(store->UpdateBarrier(Context::Background(), *exitLane).has_value());
  // The context is cancelled before use, so the lane lookup itself fails.
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();

  // The error quotes the reference exactly as passed, with quotes and newlines escaped. A disabled
  // or unknown lane is reported as ErrNotFound. A cancelled context is wrapped the same way but is
  // not ErrNotFound.
  struct Case {
    std::string reference;
    Context ctx;
    std::string message;
    bool notFound;
  } cases[] = {
      {"exit", Context::Background(), R"(barrera "exit" no disponible: registro no encontrado)",
       true},
      {"exit-main", Context::Background(),
       R"(barrera "exit-main" no disponible: registro no encontrado)", true},
      {"barrier-0123456789abcdef", Context::Background(),
       R"(barrera "barrier-0123456789abcdef" no disponible: registro no encontrado)", true},
      {"carril \"1\"\n", Context::Background(),
       R"(barrera "carril \"1\"\n" no disponible: registro no encontrado)", true},
      {"entry", cancelled, R"(barrera "entry" no disponible: context canceled)", false},
  };
  for (const auto& c : cases) {
    auto opened = open(c.reference, c.ctx);
    ASSERT_FALSE(opened.has_value()) << c.reference;
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(Is(opened.error(), ErrNotFound), c.notFound) << c.reference;
  }
}

// The stored method is trimmed and upper-cased, and an empty one sends PUT. The body goes out byte
// for byte, including CR, LF and NUL. The query string is kept. Exactly three headers are sent, so
// no Authorization header appears unless the controller asks for it.
TEST_F(BarrierTest, SendsTheLanesRequestAsStored) {
  HttpPeer peer(respondWith({200}));
  // A stored password without a user name is not used; with a user name,
  // a controller that does not ask for credentials gets none.
  struct Case {
    std::string method;
    std::string body;
    std::string username;
    std::string sent;
  } cases[] = {
      {" put ", "<BarrierGate><command>open</command></BarrierGate>", "", "PUT"},
      {"", "", "", "PUT"},
      {"post", std::string(3000, 'x') + "\r\n\xc3\xb1\0fin"s, "", "POST"},
      {"PATCH", "<abrir/>", "operador", "PATCH"},
  };
  for (const auto& c : cases) {
    // A new lane is created per case, so request i belongs to case i.
    BarrierConfig lane = httpLane(peer.url("/ISAPI/AccessControl/RemoteControl/door/1?x=1"));
    lane.Method = c.method;
    lane.RequestBody = c.body;
    lane.Username = c.username;
    lane.Password = "secreto";
    ASSERT_TRUE(open(addLane(lane)).has_value()) << c.sent;
  }

  auto requests = peer.requests();
  // One request per case, because this peer never issues a challenge.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, cases[i].sent);
    EXPECT_EQ(request.target, "/ISAPI/AccessControl/RemoteControl/door/1?x=1");
    EXPECT_EQ(request.body, cases[i].body);
    std::set<std::string> names;
    for (const auto& header : request.headers) names.insert(header.first);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Content-Type", "Content-Length"}))
        << cases[i].sent;
    EXPECT_EQ(request.headerCount("Content-Type"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/xml; charset=utf-8");
  }
}

// Only 2xx opens the barrier. The error gives the status, then the peer's own reason or else the
// standard phrase, then the body trimmed at both ends with inner whitespace kept. 599 has no
// standard phrase, so only the number appears. A 10000-byte body is cut to its first 4096 bytes.
TEST_F(BarrierTest, OnlyAnAnswerFrom200To299Opens) {
  struct Case {
    HttpResponse response;
    std::string error;  // empty: opened
  } cases[] = {
      {{200}, ""},
      {{204}, ""},
      {{299, "", ""}, ""},
      {{300, "elija"}, "control de barrera respondio 300 Multiple Choices: elija"},
      {{500, "  \r\n\tmotor   atascado \n \t"},
       "control de barrera respondio 500 Internal Server Error: motor   atascado"},
      {{403, "", "Prohibido por regla 7"},
       "control de barrera respondio 403 Prohibido por regla 7: "},
      {{503, "", ""}, "control de barrera respondio 503 Service Unavailable: "},
      {{599, "?", ""}, "control de barrera respondio 599: ?"},
      {{502, std::string(4096, 'a') + std::string(5904, 'b')},
       "control de barrera respondio 502 Bad Gateway: " + std::string(4096, 'a')},
  };
  for (const auto& c : cases) {
    HttpPeer peer(respondWith(c.response));
    auto opened = open(addLane(httpLane(peer.url("/abrir"))));
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.response.status << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened.has_value()) << c.response.status;
      EXPECT_EQ(opened.error().message(), c.error);
    }
  }
}

// The controller hangs up during its answer: once the head is in, its status
// decides; with no answer at all, the transport error stands.
TEST_F(BarrierTest, AnswerCutShort) {
  // Each reply promises 100 bytes and then closes early. With a complete head, the status decides:
  // 200 opens, 500 reports the partial body trimmed, and 199 is refused with its reason. With no
  // bytes at all, the transport's own message is returned.
  struct Case {
    std::string bytes;
    std::string error;  // empty: opened
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok", ""},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n  a medias ",
       "control de barrera respondio 500 Internal Server Error: a medias"},
      {"HTTP/1.1 199 Casi\r\n\r\n", "control de barrera respondio 199 Casi: "},
      {"", "Empty reply from server"},
  };
  for (const auto& c : cases) {
    // The handler writes the raw bytes and hangs up. Capturing c by reference is valid because the
    // peer lives only within this iteration.
    HttpPeer peer([&](const HttpRequest&, std::shared_ptr<HttpConnection> conn) {
      conn->write(c.bytes);
      conn->close();
    });
    auto opened = open(addLane(httpLane(peer.url("/abrir"))));
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.bytes << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened.has_value()) << c.bytes;
      EXPECT_EQ(opened.error().message(), c.error);
    }
  }
}

// The first request goes out without credentials and receives the challenge. The retry carries a
// Digest Authorization header with the same method, body and single Content-Type. The password
// contains a colon.
TEST_F(BarrierTest, AnswersTheDigestChallenge) {
  HttpPeer peer(respondWith({200}));
  peer.requireDigest("operador", "clave:secreta");
  BarrierConfig lane = httpLane(peer.url("/abrir"));
  lane.Method = "POST";
  lane.Username = "operador";
  lane.Password = "clave:secreta";
  ASSERT_TRUE(open(addLane(lane)).has_value());

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  ASSERT_TRUE(requests[1].header("Authorization").has_value());
  EXPECT_TRUE(requests[1].header("Authorization")->starts_with("Digest "));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, lane.RequestBody);
    EXPECT_EQ(request.headerCount("Content-Type"), 1u);
  }
}

// A Basic challenge is not answered. The 401 is reported, and no request carries an Authorization
// header.
TEST_F(BarrierTest, NeverSendsThePasswordInTheClear) {
  HttpPeer peer(respondWith({401, "", std::nullopt, {{"WWW-Authenticate", R"(Basic realm="x")"}}}));
  BarrierConfig lane = httpLane(peer.url("/abrir"));
  lane.Username = "operador";
  lane.Password = "secreto";
  auto opened = open(addLane(lane));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "control de barrera respondio 401 Unauthorized: ");
  for (const auto& request : peer.requests()) {
    EXPECT_FALSE(request.header("Authorization").has_value());
  }
}

// The digest retry with the wrong password is refused, and the error reports that final 401 with
// the peer's body.
TEST_F(BarrierTest, RefusedCredentialsReportTheFinalAnswer) {
  HttpPeer peer(respondWith({200}));
  peer.requireDigest("operador", "la-buena");
  BarrierConfig lane = httpLane(peer.url("/abrir"));
  lane.Username = "operador";
  lane.Password = "la-mala";
  auto opened = open(addLane(lane));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "control de barrera respondio 401 Unauthorized: unauthorized");
}

// Each open reads the lane from the store again. The changed endpoint reaches the second peer, and
// switching to simulate sends nothing, so each peer sees exactly one request.
TEST_F(BarrierTest, ReadsTheLaneAfreshAtEveryOpening) {
  HttpPeer first(respondWith({200}));
  HttpPeer second(respondWith({200}));
  auto created = store->CreateBarrier(Context::Background(), httpLane(first.url("/uno")));
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(open(created->ID).has_value());

  created->Endpoint = second.url("/dos");
  ASSERT_TRUE(store->UpdateBarrier(Context::Background(), *created).has_value());
  ASSERT_TRUE(open(created->ID).has_value());
  created->Mode = "simulate";
  ASSERT_TRUE(store->UpdateBarrier(Context::Background(), *created).has_value());
  ASSERT_TRUE(open(created->ID).has_value());

  EXPECT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].target, "/dos");
}

TEST_F(BarrierTest, ContextDeadlineEndsAnUnansweredRequest) {
  // The second peer answers the challenge but never the authenticated request.
  HttpPeer plain(neverAnswer);
  HttpPeer guarded(neverAnswer);
  guarded.requireDigest("operador", "secreto");
  BarrierConfig withCredentials = httpLane(guarded.url("/abrir"));
  withCredentials.Username = "operador";
  withCredentials.Password = "secreto";
  // Each lane gets a fresh 300 ms context. The deadline ends an unanswered request both on the
  // first try and after a digest round.
  for (const auto& lane : {httpLane(plain.url("/abrir")), withCredentials}) {
    auto opened = open(addLane(lane), Context::Background().WithTimeout(300ms));
    ASSERT_FALSE(opened.has_value()) << lane.Endpoint;
    EXPECT_EQ(opened.error().message(), "context deadline exceeded");
  }
  // The guarded peer sees the unauthenticated request and then the authenticated one. The deadline
  // therefore covers both rounds.
  EXPECT_EQ(guarded.requests().size(), 2u);
}

TEST_F(BarrierTest, CancellationAbortsTheTransfer) {
  HttpPeer peer(neverAnswer);
  std::string id = addLane(httpLane(peer.url("/abrir")));
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancelling only after the peer has the request makes the cancel hit mid-transfer, not the
    // lane lookup. The error is then bare "context canceled", with no lane prefix.
    peer.waitForRequests(1, 5s);
    ctx.Cancel();
  });
  auto opened = open(id, ctx);
  canceller.join();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "context canceled");
}

TEST_F(BarrierTest, RequestsThatCannotBeSentFailUnwrapped) {
  // A loopback port that was listened on and then closed, so a connection to it is refused.
  auto closed = testing::listenOnLoopback(1);
  ::close(closed.fd);
  struct Case {
    std::string endpoint;
    std::string method;
    std::string error;  // empty: any transport error
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed.port) + "/abrir", "PUT", ""},
      {"http://[::1/abrir", "PUT", ""},
      {"file:///etc/hostname", "PUT", ""},
      {"http://127.0.0.1:1/abrir", "AB RIR", R"(metodo HTTP no valido: "AB RIR")"},
      {"http://127.0.0.1:1/abrir", "PUT\r\nX-Otra: 1",
       R"(metodo HTTP no valido: "PUT\r\nX-OTRA: 1")"},
  };
  // Each of these fails while the request is being sent. That covers a refused connection, a
  // malformed URL, a non-http scheme, and methods with spaces or line breaks. The error has no
  // cause and no lane prefix. The quoted method appears upper-cased, as in "PUT\r\nX-OTRA: 1".
  for (const auto& c : cases) {
    BarrierConfig lane = httpLane(c.endpoint);
    lane.Method = c.method;
    auto opened = open(addLane(lane));
    ASSERT_FALSE(opened.has_value()) << c.endpoint;
    EXPECT_EQ(opened.error().cause(), nullptr);
    EXPECT_FALSE(opened.error().message().empty());
    EXPECT_EQ(opened.error().message().find("barrera"), std::string::npos)
        << opened.error().message();
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace parking
