#pragma once
// The request router: each route is a method and a path pattern, and a request
// goes to the most specific pattern that matches it, whatever the order of
// registration. Requests that match no route get the router's own answers:
// the redirect to a subtree's root, 405 with Allow, or 404.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parking/context.h"
#include "parking/records.h"

namespace parking {

// Orders header names without regard to ASCII letter case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// Receives a request body piece by piece; returning false stops the reading.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
  std::string method;
  std::string target;  // as sent: raw path and query
  std::string path;    // the path, percent-decoded
  Headers headers;
  // Ends when the server gives up on the requests still in progress.
  Context context = Context::Background();
  // The wildcard values of the matched pattern, percent-decoded.
  std::map<std::string, std::string, std::less<>> pathValues;
  // The console user that the session guard loaded for this request.
  std::optional<User> user;
  // Feeds the body to the sink until the body ends (true) or the sink, the
  // connection or an unreadable body stops it (false); a request without a
  // body ends at once. The body can be read once. A body left unread closes
  // the connection after the answer. Empty when nothing can be read.
  std::function<bool(const BodySink&)> readBody;

  // The first value of the header, or empty.
  std::string header(std::string_view name) const;
  std::string pathValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // The first value of the header, or empty.
  std::string header(std::string_view name) const;
  // Replaces every value of the header with `value`.
  void setHeader(std::string_view name, std::string value);
};

using HandlerFunc = std::function<void(Request& r, Response& w)>;

// The router's plain-text answer: the message and a line end, as
// "text/plain; charset=utf-8" with X-Content-Type-Options: nosniff.
void writePlainText(Response& w, int status, std::string_view message);

// Decodes %XX escapes; a '%' not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text);

class Router {
 public:
  // Routes requests with `method` whose path matches `pattern`: literal
  // segments, "{name}" for exactly one non-empty segment (its decoded text is
  // the path value `name`), and a final '/' for the whole subtree below.
  // A route for GET also answers HEAD.
  void Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);

  void Serve(Request& r, Response& w) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool subtree = false;
    HandlerFunc handler;
  };

  static bool matchesPath(const Route& route, const std::vector<std::string>& segments);
  static bool moreSpecific(const Route& a, const Route& b, std::size_t pathLength);
  static bool answersMethod(const Route& route, std::string_view method);
  const Route* bestMatch(std::string_view method, const std::vector<std::string>& segments) const;
  bool isSubtreeRoot(std::string_view method, const std::vector<std::string>& segments) const;
  std::string allowedMethods(const std::vector<std::string>& segments) const;

  std::vector<Route> routes_;
};

}  // namespace parking
