// The HTTP frame over real loopback HTTP: the JSON body decoder and writer,
// the error answers, and the transport's connection handling (kept-alive
// connections, time limits, unread bodies, graceful shutdown).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parking/http.h"
#include "parking/web_files.h"
#include "peers/http_loopback.h"
#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::HTTPConnection;
using testing::httpExchange;
using testing::LoopbackServer;
using testing::requestText;

// The record that /decode fills. A field the body leaves out or sets to null keeps its default
// here (Lane "previo", Count 7, Enabled false), and that default shows up in the answer.
struct probeInput {
  std::string Plate;
  std::string Lane = "previo";
  int64_t Count = 7;
  bool Enabled = false;
};

// Field table for decodeJSON. The cases below show that names match whatever their case ("PLATE",
// "Lane") and that a name missing from the table, such as "amount", makes the whole body invalid.
constexpr JsonField<probeInput> kProbeFields[] = {
    {"plate", &probeInput::Plate},
    {"lane", &probeInput::Lane},
    {"count", &probeInput::Count},
    {"enabled", &probeInput::Enabled},
};

// POST /decode answers the decoded record; POST /ignore answers without
// reading the body; GET /json answers a value that needs escaping;
// GET /error/{kind} answers a business error.
std::shared_ptr<Router> frameRoutes() {
  auto router = std::make_shared<Router>();
  // decodeJSON has already written the 400 answer when it returns false, so the handler only has
  // to return.
  router->Handle("POST", "/decode", [](Request& r, Response& w) {
    probeInput in;
    if (!decodeJSON(r, w, in, kProbeFields)) return;
    writeJSON(
        w, 200,
        Json{{"plate", in.Plate}, {"lane", in.Lane}, {"count", in.Count}, {"enabled", in.Enabled}});
  });
  // This handler never touches the body, so whatever the client sent stays unread on the
  // connection.
  router->Handle("POST", "/ignore", [](Request&, Response& w) {
    writeJSON(w, 200, Json{{"ok", true}});
  });
  // Status 201 shows writeJSON passes its status through. The values cover HTML-like characters,
  // line and paragraph separators, and invalid UTF-8 in both a key and a value. "zeta" comes
  // before "alfa" so that the answer's order proves fields are written as inserted, not sorted.
  router->Handle("GET", "/json", [](Request&, Response& w) {
    writeJSON(w, 201,
              Json{{"zeta", "<script>a&b</script>"},
                   {"alfa", "linea\u2028parrafo\u2029fin"},
                   {"mal\xff", "texto\xc3"},
                   {"lista", Json::array({1, nullptr})}});
  });
  // The kind in the path picks the error. The test expects 409 for the wrapped ErrDuplicateEntry,
  // 404 for the wrapped ErrNotFound, and 400 for a plain error of no known kind.
  router->Handle("GET", "/error/{kind}", [](Request& r, Response& w) {
    std::string kind = r.pathValue("kind");
    if (kind == "duplicate") {
      // The status comes from the wrapped cause, but the answer carries the whole outer message,
      // not only the cause's text.
      businessError(w, Error::Wrap("entrada rechazada: el vehiculo ya tiene una estancia abierta",
                                   Error(ErrDuplicateEntry)));
    } else if (kind == "missing") {
      businessError(w, Error::Wrap("barrera \"x\" no disponible: registro no encontrado",
                                   Error(ErrNotFound)));
    } else {
      businessError(w, Error("database is locked"));
    }
  });
  return router;
}

// Each test gets a fresh router and loopback server. router_ is declared before server_ because
// server_'s initializer reads it. The handler keeps its own shared_ptr copy, so the router lives
// as long as the server's handler does.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest()
      : router_(frameRoutes()),
        server_([router = router_](Request& r, Response& w) { router->Serve(r, w); }) {}

  int port() const { return server_.port(); }

  std::shared_ptr<Router> router_;
  LoopbackServer server_;
};

TEST_F(FrameTest, DecodesBodiesByTheirFieldTable) {
  const std::string defaults = R"({"plate":"","lane":"previo","count":7,"enabled":false})";
  // Accepted cases: a duplicate key keeps its last value; a top-level null gives all defaults;
  // after the first complete value the rest of the body, even invalid bytes, is ignored; INT64_MIN
  // fits; an invalid byte inside a string is replaced by the three bytes shown. Rejected cases:
  // strings are never coerced to numbers or booleans, count takes only plain integers in int64
  // range (no 1.0, no 1e2), objects and arrays are refused for scalar fields, and the top level
  // must be an object or null.
  struct Case {
    std::string body;
    std::string want;  // the decoded record, or "" for 400
  } cases[] = {
      {R"({"plate":"ABC123","lane":"entry","count":3,"enabled":true})",
       R"({"plate":"ABC123","lane":"entry","count":3,"enabled":true})"},
      {R"({"PLATE":"abc","Lane":"exit"})",
       R"({"plate":"abc","lane":"exit","count":7,"enabled":false})"},
      {R"({"plate":"a","plate":"b"})",
       R"({"plate":"b","lane":"previo","count":7,"enabled":false})"},
      {R"({"lane":null,"count":null,"enabled":null})", defaults},
      {"null", defaults},
      {" {\"plate\":\"x\"} y tambien {\"plate\":\"y\"} \xff",
       R"({"plate":"x","lane":"previo","count":7,"enabled":false})"},
      {R"({"count":-9223372036854775808})",
       R"({"plate":"","lane":"previo","count":-9223372036854775808,"enabled":false})"},
      {"{\"plate\":\"A\xff"
       "B\"}",
       "{\"plate\":\"A\xEF\xBF\xBD"
       "B\",\"lane\":\"previo\",\"count\":7,\"enabled\":false}"},
      {"", ""},
      {"   ", ""},
      {R"({"plate":"x","amount":100})", ""},
      {R"({"plate":5})", ""},
      {R"({"plate":true})", ""},
      {R"({"enabled":"true"})", ""},
      {R"({"enabled":1})", ""},
      {R"({"count":"3"})", ""},
      {R"({"count":1.0})", ""},
      {R"({"count":1e2})", ""},
      {R"({"count":9223372036854775808})", ""},
      {R"({"count":-9223372036854775809})", ""},
      {R"({"plate":{"a":1}})", ""},
      {R"({"plate":["a"]})", ""},
      {R"(["plate"])", ""},
      {R"("plate")", ""},
      {"5", ""},
      {R"({"plate":"x")", ""},
      {R"({plate:"x"})", ""},
  };
  // Every answer, success or refusal, must carry the JSON content type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = httpExchange(port(), "POST", "/decode", c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
    if (c.want.empty()) {
      EXPECT_EQ(answer->status, 400);
      // Every refusal gets this same body, so the cases cannot tell which rule failed, only that
      // one did.
      EXPECT_EQ(answer->body, "{\"error\":\"Solicitud JSON invalida\"}\n");
    } else {
      EXPECT_EQ(answer->status, 200);
      // writeJSON ends each body with a newline.
      EXPECT_EQ(answer->body, c.want + "\n");
    }
  }
}

TEST_F(FrameTest, BodyLimitIsOneMebibyte) {
  // Pads with spaces after the object, giving valid JSON of exactly size bytes; 1 << 20 is
  // 1048576.
  auto padded = [](std::size_t size) {
    std::string body = R"({"plate":"x"})";
    body.resize(size, ' ');
    return body;
  };
  // Exactly 1048576 bytes is still accepted, so the limit is inclusive.
  auto atLimit = httpExchange(port(), "POST", "/decode", padded(1 << 20));
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->status, 200);

  // Declared too long: refused before the body is read, then the connection closes.
  HTTPConnection declared(port());
  ASSERT_TRUE(declared.send(requestText("POST", "/decode", padded((1 << 20) + 1))));
  auto refused = declared.receive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"error\":\"Solicitud JSON invalida\"}\n");
  // The declared body is left unread, so the connection cannot be reused and the server must close
  // it.
  EXPECT_TRUE(declared.closedByServer(5s));

  // Chunked, so only reading finds it too long.
  HTTPConnection chunked(port());
  // Each chunk is 65536 bytes (hex 10000). Sixteen chunks would be exactly the limit; 17 give
  // 1114112 bytes, one chunk over.
  std::string piece(64 * 1024, ' ');
  std::string text =
      "POST /decode HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) text += "10000\r\n" + piece + "\r\n";
  text += "0\r\n\r\n";
  ASSERT_TRUE(chunked.send(text));
  auto tooLong = chunked.receive();
  ASSERT_TRUE(tooLong.has_value());
  EXPECT_EQ(tooLong->status, 400);
  // The rest of the chunked body is unread, so this connection closes as well.
  EXPECT_TRUE(chunked.closedByServer(5s));
}

// No Content-Length and no Transfer-Encoding: the body counts as empty and decoding "" fails with
// 400. Nothing is left to read, though, so the connection is kept.
TEST_F(FrameTest, RequestsWithoutADeclaredBodyHaveAnEmptyOne) {
  HTTPConnection conn(port());
  ASSERT_TRUE(conn.send("POST /decode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = conn.receive(false, 5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  // The connection stays usable.
  ASSERT_TRUE(conn.send(requestText("POST", "/decode", R"({"plate":"k"})")));
  auto next = conn.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

// A multipart Content-Type is sent with a JSON body; it is still decoded as JSON.
TEST_F(FrameTest, ContentTypeIsNotLookedAt) {
  auto answer = httpExchange(port(), "POST", "/decode", R"({"plate":"m"})",
                             "Content-Type: multipart/form-data; boundary=x\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"plate\":\"m\",\"lane\":\"previo\",\"count\":7,\"enabled\":false}\n");
}

// Both routes answer without reading the body: POST /ignore by design, and GET /json, which never
// expects one.
TEST_F(FrameTest, UnreadBodiesCloseTheConnectionAfterTheAnswer) {
  for (auto [method, target] : {std::pair{"POST", "/ignore"}, std::pair{"GET", "/json"}}) {
    SCOPED_TRACE(target);
    HTTPConnection conn(port());
    // The body could otherwise be taken for the next request.
    ASSERT_TRUE(conn.send(requestText(method, target, "GET /json HTTP/1.1\r\n\r\n")));
    auto answer = conn.receive();
    ASSERT_TRUE(answer.has_value());
    // /ignore answers 200 and /json answers 201, so only "below 300" is common to both.
    EXPECT_LT(answer->status, 300);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(conn.closedByServer(5s));
  }
}

TEST_F(FrameTest, WritesJSONInFieldOrderWithEscapesAndALineEnd) {
  auto answer = httpExchange(port(), "GET", "/json");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->body,
            "{\"zeta\":\"\\u003cscript\\u003ea\\u0026b\\u003c/script\\u003e\","
            "\"alfa\":\"linea\\u2028parrafo\\u2029fin\","
            "\"mal\xEF\xBF\xBD\":\"texto\xEF\xBF\xBD\","
            "\"lista\":[1,null]}\n");
}

// The expected status follows the wrapped cause. The message is kept whole, with its inner quotes
// escaped as JSON.
TEST_F(FrameTest, BusinessErrorsKeepTheirWholeMessage) {
  struct Case {
    const char* kind;
    int status;
    const char* body;
  } cases[] = {
      {"duplicate", 409,
       "{\"error\":\"entrada rechazada: el vehiculo ya tiene una estancia abierta\"}\n"},
      {"missing", 404, "{\"error\":\"barrera \\\"x\\\" no disponible: registro no encontrado\"}\n"},
      {"database", 400, "{\"error\":\"database is locked\"}\n"},
  };
  for (const auto& c : cases) {
    auto answer = httpExchange(port(), "GET", std::string("/error/") + c.kind);
    ASSERT_TRUE(answer.has_value()) << c.kind;
    EXPECT_EQ(answer->status, c.status) << c.kind;
    EXPECT_EQ(answer->body, c.body) << c.kind;
  }
}

// Runs the full HTTPServer handler with a debug logger. The page is served at "/" and at
// "/assets/index.html"; HEAD gives the page's content type with an empty body. Unknown paths,
// including ones under /api/ and /assets/, get the plain-text 404.
TEST(ConsoleFrame, ServesThePageItsFilesAndTheProbeAndLogsAllButFiles) {
  testing::ServiceFixture fx;
  testing::CapturedLog log(LogLevel::Debug);
  HTTPServer api(fx.service, fx.cfg, log.logger());
  LoopbackServer server(api.Handler());
  const std::string page(webFiles().at("index.html"));
  const std::string notFound = "404 page not found\n";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", page},
      {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/assets/index.html", 200, "text/html; charset=utf-8", page},
      {"GET", "/healthz", 200, "application/json; charset=utf-8", "{\"status\":\"ok\"}\n"},
      {"GET", "/anything", 404, "text/plain; charset=utf-8", notFound},
      {"GET", "/api/nothing", 404, "text/plain; charset=utf-8", notFound},
      {"GET", "/assets/nada.js", 404, "text/plain; charset=utf-8", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = httpExchange(server.port(), c.method, c.target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Content-Type"), c.contentType);
    EXPECT_EQ(answer->body, c.body);
  }
  // Requests are logged at debug level with method, path and duration. HEAD / is among them, but
  // nothing under /assets/ may show up.
  std::string lines = log.text();
  EXPECT_NE(lines.find("level=DEBUG msg=\"peticion HTTP\" method=GET path=/healthz duration="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("method=HEAD path=/ duration="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("path=/assets/"), std::string::npos) << lines;
}

// A handler that holds its requests until released.
class Gate {
 public:
  // Each request raises waiting_ and wakes awaitWaiting, then blocks until open() sets open_.
  // After waking it records whether its context is done; with several requests, the last one to
  // wake decides sawCancelled_. The handler captures this, so the Gate must outlive any server
  // using it; the tests declare it first for that reason.
  HandlerFunc handler() {
    return [this](Request& r, Response& w) {
      std::unique_lock lock(mu_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      sawCancelled_ = r.context.Done();
      w.body = "hecho";
    };
  }
  void awaitWaiting(int count) {
    std::unique_lock lock(mu_);
    // Fails the test if fewer than count requests are held within 10 seconds. Being an ASSERT in a
    // void function, it only returns from awaitWaiting.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; }));
  }
  // Releases every held request, and any later request passes straight through.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool sawCancelled() {
    std::lock_guard lock(mu_);
    return sawCancelled_;
  }

 private:
  // One mutex guards all three fields. changed_ signals both a new waiting request and the
  // opening.
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
  bool sawCancelled_ = false;
};

// Twenty connections each make one request and then sit idle but kept alive. A new connection must
// still be answered, and afterwards every idle one must still serve another request.
TEST(Transport, IdleKeptAliveConnectionsDoNotDelayOthers) {
  LoopbackServer server([](Request&, Response& w) { w.body = "ok"; });
  std::vector<std::unique_ptr<HTTPConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<HTTPConnection>(server.port()));
    ASSERT_TRUE(idle.back()->send(requestText("GET", "/")));
    ASSERT_TRUE(idle.back()->receive().has_value());
  }
  auto answer = httpExchange(server.port(), "GET", "/otra");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "ok");
  for (auto& conn : idle) {
    ASSERT_TRUE(conn->send(requestText("GET", "/")));
    EXPECT_TRUE(conn->receive().has_value());
  }
}

TEST(Transport, ABurstOfConnectionsWaitsForTheServerToAcceptThem) {
  // Listen without Serve: the socket is bound and listening, but nothing accepts yet.
  WebServer server([](Request&, Response& w) { w.body = "ok"; });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  // Nothing accepts yet: every connection must fit in the listen queue.
  std::vector<std::unique_ptr<HTTPConnection>> burst;
  for (int i = 0; i < 32; ++i) {
    burst.push_back(std::make_unique<HTTPConnection>(server.Port(), 2s));
    // Each connect has 2 seconds and must finish from the listen queue alone, so that queue must
    // hold at least 32.
    ASSERT_TRUE(burst.back()->connected()) << "connection " << i;
  }
  // Serve only returns once Shutdown below stops it; it must then report success.
  std::thread serving([&] { EXPECT_TRUE(server.Serve().has_value()); });
  for (auto& conn : burst) {
    ASSERT_TRUE(conn->send(requestText("GET", "/")));
    auto answer = conn->receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_TRUE(server.Shutdown(Context::Background().WithTimeout(10s)).has_value());
  serving.join();
}

TEST(Transport, AMalformedOrOversizedRequestHeadIsAnsweredAndTheConnectionClosed) {
  LoopbackServer server([](Request&, Response& w) { w.body = "ok"; });
  std::string oversized = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Each added line is 4013 bytes, so the head grows to just over 1 MiB, about 262 lines, before
  // the blank line ends it.
  while (oversized.size() <= (1 << 20))
    oversized += "X-Relleno: " + std::string(4000, 'r') + "\r\n";
  oversized += "\r\n";
  for (const std::string& head : {std::string("GARBAGE\r\n\r\n"), oversized}) {
    HTTPConnection conn(server.port());
    // A well-formed request right behind must not be served on this connection.
    ASSERT_TRUE(conn.send(head + requestText("GET", "/")));
    auto answer = conn.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    // After a bad head the connection is closed, so the request sent right behind it is never
    // answered.
    EXPECT_TRUE(conn.closedByServer(5s));
  }
}

TEST(Transport, HeadersHaveATimeLimitButBodiesAndIdleConnectionsTheirOwn) {
  // The handler reads the whole body in pieces before answering, so a slow body keeps the request
  // open.
  LoopbackServer server(
      [](Request& r, Response& w) {
        std::string body;
        r.readBody([&](std::string_view piece) {
          body += piece;
          return true;
        });
        w.body = "recibido " + body;
      },
      ServerTimeouts{300ms, 1500ms});

  HTTPConnection silent(server.port());
  // Sends nothing at all: closed once the head limit passes.
  EXPECT_TRUE(silent.closedByServer(5s));

  HTTPConnection partial(server.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // A head that never finishes is closed the same way.
  EXPECT_TRUE(partial.closedByServer(5s));

  HTTPConnection slowBody(server.port());
  ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\nab"));
  // The head is complete and the body is in progress, so waiting past 300ms must not close the
  // connection.
  std::this_thread::sleep_for(500ms);  // longer than the header limit
  ASSERT_TRUE(slowBody.send("cdef"));
  auto answer = slowBody.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "recibido abcdef");

  // Kept alive beyond the header limit, then closed once idle too long.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(slowBody.send(requestText("GET", "/")));
  ASSERT_TRUE(slowBody.receive().has_value());
  // The 500ms pause above is under the 1500ms idle limit, so the second request is served. After
  // it the connection must close once it has been idle longer than that limit.
  EXPECT_TRUE(slowBody.closedByServer(5s));
}

TEST(Transport, ShutdownLetsRequestsInProgressFinishAndClosesIdleConnections) {
  Gate gate;
  // The handler holds each request until gate.open(). idle connects but sends nothing, while
  // busy's request is held inside the handler.
  auto server = std::make_unique<LoopbackServer>(gate.handler());
  HTTPConnection idle(server->port());
  HTTPConnection busy(server->port());
  ASSERT_TRUE(busy.send(requestText("GET", "/lento")));
  gate.awaitWaiting(1);

  // Shutdown runs on another thread because it waits for busy's request, which stays held until
  // gate.open() below.
  auto stopping = std::async(std::launch::async, [&] {
    return server->server().Shutdown(Context::Background().WithTimeout(10s));
  });
  // During shutdown the idle connection is closed, and the port takes no new connections.
  EXPECT_TRUE(idle.closedByServer(5s));
  EXPECT_FALSE(HTTPConnection(server->port()).connected());
  gate.open();
  auto answer = busy.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "hecho");
  // Shutdown within its deadline lets the request finish without cancelling its context.
  EXPECT_FALSE(gate.sawCancelled());
  EXPECT_TRUE(stopping.get().has_value());
  // After answering, the busy connection is closed too, and not kept alive.
  EXPECT_TRUE(busy.closedByServer(5s));
}

TEST(Transport, ShutdownGivesUpAtItsDeadlineAndCancelsTheRequests) {
  Gate gate;
  LoopbackServer server(gate.handler());
  HTTPConnection busy(server.port());
  ASSERT_TRUE(busy.send(requestText("GET", "/lento")));
  gate.awaitWaiting(1);
  // The request is still held when the 200ms deadline passes, so Shutdown returns the context's
  // error.
  auto stopped = server.server().Shutdown(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  gate.open();
  ASSERT_TRUE(busy.receive().has_value());
  // After the deadline the request's context is done, yet the handler still answers once released.
  EXPECT_TRUE(gate.sawCancelled());
}

}  // namespace
}  // namespace parking
