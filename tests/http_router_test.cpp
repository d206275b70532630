// The router over real HTTP: the console's whole route table registered with
// endpoints that name themselves, so that precedence, wildcards, HEAD, 405 and
// the redirect are exercised as the console and the devices meet them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "parking/http_router.h"
#include "peers/http_loopback.h"

namespace parking {
namespace {

// One route, whose name is echoed by namedEndpoint so the winning pattern shows in the body.
struct RouteEntry {
  const char* method;
  const char* pattern;
  const char* name;
};

// The console's route table.
const std::vector<RouteEntry> kTable = {
    {"GET", "/healthz", "health"},
    {"POST", "/api/login", "login"},
    {"POST", "/api/device/lpr", "deviceLPR"},
    {"POST", "/api/device/qr-exit", "deviceQRExit"},
    {"GET", "/api/dashboard", "dashboard"},
    {"POST", "/api/logout", "logout"},
    {"POST", "/api/account/password", "changePassword"},
    {"POST", "/api/simulate/entry", "simulateEntry"},
    {"POST", "/api/simulate/exit", "simulateExit"},
    {"POST", "/api/simulate/qr-exit", "simulateQRExit"},
    {"POST", "/api/sessions/{id}/pay", "pay"},
    {"GET", "/api/cuts/preview", "previewCut"},
    {"GET", "/api/cuts", "listCuts"},
    {"GET", "/api/cuts/{id}", "getCut"},
    {"POST", "/api/cuts", "closeCut"},
    {"GET", "/api/sessions/{id}/qr.png", "qrImage"},
    {"POST", "/api/barriers/{lane}/open", "openBarrier"},
    {"GET", "/api/admin", "administration"},
    {"PUT", "/api/admin/settings", "updateSettings"},
    {"POST", "/api/admin/barriers", "createBarrier"},
    {"PUT", "/api/admin/barriers/{id}", "updateBarrier"},
    {"DELETE", "/api/admin/barriers/{id}", "deleteBarrier"},
    {"POST", "/api/admin/users", "createUser"},
    {"PUT", "/api/admin/users/{id}", "updateUser"},
    {"DELETE", "/api/admin/users/{id}", "deleteUser"},
    {"GET", "/assets/", "assets"},
    {"GET", "/", "page"},
};

// Each endpoint answers its name, the decoded path and its path values.
HandlerFunc namedEndpoint(std::string name) {
  // The body is the route name, the decoded path and each captured value in brackets, in the order
  // r.pathValues yields them. For example, a GET of "/api/cuts/7" answers "getCut /api/cuts/7
  // id=[7]".
  return [name](Request& r, Response& w) {
    std::string text = name + " " + r.path;
    for (const auto& [key, value] : r.pathValues) text += " " + key + "=[" + value + "]";
    w.status = 200;
    w.setHeader("Content-Type", "text/x-endpoint");
    w.body = text;
  };
}

// The table is registered in both orders, so every expectation must hold whatever the registration
// order.
enum class Order { AsWritten, Reversed };

class RouterTest : public ::testing::TestWithParam<Order> {
 protected:
  RouterTest() {
    // The server's lambda copies the shared_ptr, which keeps the router alive as long as the
    // server.
    auto router = std::make_shared<Router>();
    std::vector<RouteEntry> table = kTable;
    // GetParam is usable in the constructor of a TestWithParam fixture.
    if (GetParam() == Order::Reversed) std::reverse(table.begin(), table.end());
    for (const auto& entry : table) {
      router->Handle(entry.method, entry.pattern, namedEndpoint(entry.name));
    }
    server_ = std::make_unique<testing::LoopbackServer>(
        [router](Request& r, Response& w) { router->Serve(r, w); });
  }

  int port() const { return server_->port(); }

 private:
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_P(RouterTest, RoutesToTheMostSpecificPattern) {
  // The catch-all "/" takes GET paths that match nothing more specific, including "/api/login" and
  // "/healthz/". A trailing slash or an empty segment does not match {id} or {lane}. Segments are
  // split before decoding, so "a%2Fb" is one id "a/b", and "pre%76iew" decodes to the literal
  // "preview". The query string is dropped from the path. A 405 lists in Allow, sorted, the
  // methods of routes that match the path, with HEAD added wherever GET is. "/assets" without its
  // slash is redirected.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;   // the endpoint's text, or the router's plain text
    const char* allow;  // expected Allow header ("" when absent)
  } cases[] = {
      {"GET", "/healthz", 200, "health /healthz", ""},
      {"GET", "/", 200, "page /", ""},
      {"GET", "/anything", 200, "page /anything", ""},
      {"GET", "/api/nothing", 200, "page /api/nothing", ""},
      {"GET", "/api/login", 200, "page /api/login", ""},
      {"GET", "/healthz/", 200, "page /healthz/", ""},
      {"POST", "/api/login", 200, "login /api/login", ""},
      {"GET", "/api/cuts/preview", 200, "previewCut /api/cuts/preview", ""},
      {"GET", "/api/cuts/7", 200, "getCut /api/cuts/7 id=[7]", ""},
      {"GET", "/api/cuts", 200, "listCuts /api/cuts", ""},
      {"POST", "/api/cuts", 200, "closeCut /api/cuts", ""},
      {"GET", "/api/cuts/", 200, "page /api/cuts/", ""},
      {"GET", "/api/cuts/a%2Fb?x=1", 200, "getCut /api/cuts/a/b id=[a/b]", ""},
      {"GET", "/api/cuts/pre%76iew", 200, "previewCut /api/cuts/preview", ""},
      {"POST", "/api/sessions/abc123/pay", 200, "pay /api/sessions/abc123/pay id=[abc123]", ""},
      {"GET", "/api/sessions/abc123/qr.png", 200, "qrImage /api/sessions/abc123/qr.png id=[abc123]",
       ""},
      {"POST", "/api/barriers/%20/open", 200, "openBarrier /api/barriers/ /open lane=[ ]", ""},
      {"POST", "/api/barriers/entry/open", 200, "openBarrier /api/barriers/entry/open lane=[entry]",
       ""},
      {"PUT", "/api/admin/barriers/barrier-1", 200,
       "updateBarrier /api/admin/barriers/barrier-1 id=[barrier-1]", ""},
      {"DELETE", "/api/admin/users/u1", 200, "deleteUser /api/admin/users/u1 id=[u1]", ""},
      {"GET", "/assets/app.js", 200, "assets /assets/app.js", ""},
      {"GET", "/assets/", 200, "assets /assets/", ""},
      {"POST", "/nothing", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/dashboard", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/admin/users", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PATCH", "/api/admin/barriers/b1", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
      {"POST", "/api/barriers//open", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/assets", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/assets", 301, "", ""},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with its method and target.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = testing::httpExchange(port(), c.method, c.target);
    // A failed exchange stops the loop, since the fields below would be unreadable.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->header("Allow"), c.allow);
    // Router refusals are plain text with nosniff, unlike the endpoints' own bodies.
    if (c.status == 405) {
      EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Both GET and HEAD of the subtree root without its slash get a 301 to the slashed path, with the
// query kept.
TEST_P(RouterTest, RedirectsTheSubtreeRootKeepingTheQuery) {
  for (auto [target, location] :
       {std::pair{"/assets", "/assets/"}, std::pair{"/assets?v=2", "/assets/?v=2"}}) {
    for (const char* method : {"GET", "HEAD"}) {
      auto answer = testing::httpExchange(port(), method, target);
      ASSERT_TRUE(answer.has_value()) << method << " " << target;
      EXPECT_EQ(answer->status, 301) << method << " " << target;
      EXPECT_EQ(answer->header("Location"), location) << method << " " << target;
    }
  }
}

TEST_P(RouterTest, HeadAnswersWithTheHeadersOfGetAndNoBody) {
  // Both requests are pipelined on one connection, so the GET answer parses correctly only if the
  // HEAD answer carried no body bytes.
  testing::HTTPConnection conn(port());
  ASSERT_TRUE(conn.send(testing::requestText("HEAD", "/api/cuts/7") +
                        testing::requestText("GET", "/api/cuts/7")));
  auto head = conn.receive(true);
  auto get = conn.receive();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/x-endpoint");
  // HEAD reports the same length GET sends, without sending the body.
  EXPECT_EQ(head->header("Content-Length"), get->header("Content-Length"));
  EXPECT_EQ(get->body, "getCut /api/cuts/7 id=[7]");
}

// Every TEST_P above runs once for each registration order.
INSTANTIATE_TEST_SUITE_P(RegistrationOrder, RouterTest,
                         ::testing::Values(Order::AsWritten, Order::Reversed));

// Without a "/" route, an unmatched path gets the router's plain-text 404 instead of reaching a
// page.
TEST(Router, AnswersNotFoundWithoutACatchAllRoute) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/healthz", namedEndpoint("health"));
  testing::LoopbackServer server([router](Request& r, Response& w) { router->Serve(r, w); });
  auto answer = testing::httpExchange(server.port(), "GET", "/nope");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "404 page not found\n");
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace parking
