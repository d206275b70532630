/*
 * Implements the router that the header declares. Handle turns each pattern into literal and
 * wildcard segments plus a subtree flag. Serve splits the request's raw path into percent-decoded
 * segments, picks the most specific route whose method and segments fit, fills pathValues from
 * that route's wildcards and calls its handler. If no exact route fits but the path with a '/'
 * added is a subtree root, Serve answers 301 to that root. Otherwise it answers 405 with an Allow
 * list of the methods whose routes match the path, or 404 when no route matches.
 */
#include "parking/http_router.h"

#include <algorithm>
#include <set>

namespace parking {

namespace {

// Lowers ASCII letters only, so other bytes, UTF-8 included, compare unchanged whatever the
// locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Gives -1 for a non-digit, so percentDecode can leave a malformed escape as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Always yields at least one part: empty text gives one empty part, and "a//b" gives "a", "", "b".
// Empty segments therefore reach matchesPath, where wildcards reject them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Takes the target up to any '?', still percent-encoded. The query stays out of matching but is
// kept for the redirect.
std::string_view rawPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The decoded segments of a path ("/a/b/" gives "a", "b", ""); nothing when
// the path does not begin with '/'.
std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return segments;
  // Splitting happens before decoding, so an encoded "%2F" stays inside one segment instead of
  // starting a new one.
  for (std::string_view part : split(path.substr(1), '/')) segments.push_back(percentDecode(part));
  return segments;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return asciiLower(x) < asciiLower(y); });
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

std::string Response::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// equal_range uses the case-insensitive comparator, so every spelling of the name is removed
// before the new value goes in.
void Response::setHeader(std::string_view name, std::string value) {
  auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
  headers.emplace(std::string(name), std::move(value));
}

void writePlainText(Response& w, int status, std::string_view message) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body += '\n';
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test i + 2 < size needs both digits inside the text. For example, "a%2Fb" gives "a/b",
    // while a trailing "%4" stays literal.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(char(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void Router::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  Route route{std::string(method), {}, false, std::move(handler)};
  // substr(1) drops the pattern's leading '/'. For example, "/lanes/{id}" gives literal "lanes"
  // and wildcard "id", and "/api/" gives literal "api" with subtree set. "/" gives no segments
  // with subtree set, so it matches every path that starts with '/'.
  std::string_view body = pattern.substr(1);
  if (body.empty() || body.back() == '/') {
    route.subtree = true;
    if (!body.empty()) body.remove_suffix(1);
  }
  if (!body.empty()) {
    for (std::string_view part : split(body, '/')) {
      // The size > 2 test keeps "{}" as a literal, while "{x}" becomes a wildcard named x.
      bool wildcard = part.size() > 2 && part.front() == '{' && part.back() == '}';
      route.segments.push_back(
          {std::string(wildcard ? part.substr(1, part.size() - 2) : part), wildcard});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::matchesPath(const Route& route, const std::vector<std::string>& segments) {
  // A subtree route needs at least one path segment past its own. "/api/" arrives as "api", "", so
  // it matches that path but not "/api" alone. A plain route needs exactly its own count.
  bool lengthFits = route.subtree ? segments.size() > route.segments.size()
                                  : segments.size() == route.segments.size();
  if (!lengthFits) return false;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& want = route.segments[i];
    // A wildcard rejects an empty segment; a literal is compared with the decoded text.
    if (want.wildcard ? segments[i].empty() : segments[i] != want.text) return false;
  }
  return true;
}

// Of two routes matching the same path, the one that matches fewer paths: at
// the first position where they differ, a literal segment beats a wildcard,
// and either beats the open end of a subtree.
bool Router::moreSpecific(const Route& a, const Route& b, std::size_t pathLength) {
  // For path "lanes/7", "/lanes/{id}" ranks 2,1 and "/lanes/" ranks 2,0, so the wildcard route
  // wins. On a tie the earlier best is kept, so the first registered of equally specific routes
  // stays.
  auto rank = [](const Route& route, std::size_t i) {
    if (i >= route.segments.size()) return 0;
    return route.segments[i].wildcard ? 1 : 2;
  };
  for (std::size_t i = 0; i < pathLength; ++i) {
    if (rank(a, i) != rank(b, i)) return rank(a, i) > rank(b, i);
  }
  return false;
}

bool Router::answersMethod(const Route& route, std::string_view method) {
  // A HEAD request runs the GET handler, which still writes its body.
  return route.method == method || (method == "HEAD" && route.method == "GET");
}

const Router::Route* Router::bestMatch(std::string_view method,
                                       const std::vector<std::string>& segments) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!answersMethod(route, method) || !matchesPath(route, segments)) continue;
    if (best == nullptr || moreSpecific(route, *best, segments.size())) best = &route;
  }
  return best;
}

// True when the path with a final '/' added is exactly the root of a subtree
// route for the method.
bool Router::isSubtreeRoot(std::string_view method,
                           const std::vector<std::string>& segments) const {
  // For example, "/api" gives "api" and withSlash gives "api", "". The size check admits only
  // routes whose own root is this path, such as "/api/", and never a shorter subtree such as "/".
  std::vector<std::string> withSlash = segments;
  withSlash.emplace_back();
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
    return route.subtree && route.segments.size() == segments.size() &&
           answersMethod(route, method) && matchesPath(route, withSlash);
  });
}

std::string Router::allowedMethods(const std::vector<std::string>& segments) const {
  // The std::set sorts and removes duplicates, giving, for example, "GET, HEAD, POST".
  std::set<std::string> methods;
  for (const Route& route : routes_) {
    if (!matchesPath(route, segments)) continue;
    methods.insert(route.method);
    if (route.method == "GET") methods.insert("HEAD");
  }
  std::string allow;
  for (const std::string& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

void Router::Serve(Request& r, Response& w) const {
  std::string_view path = rawPath(r.target);
  std::vector<std::string> segments = pathSegments(path);
  const Route* route = bestMatch(r.method, segments);
  // A subtree match does not block the redirect. With routes "/" and "/api/", a request for "/api"
  // matches "/" but is still sent to "/api/".
  bool exact = route != nullptr && !route->subtree;
  if (!exact && !path.empty() && path.back() != '/' && isSubtreeRoot(r.method, segments)) {
    // The query after the path is kept unchanged, so "/api?x=1" becomes "/api/?x=1".
    std::string location = std::string(path) + "/" + std::string(r.target.substr(path.size()));
    w.status = 301;
    w.setHeader("Location", std::move(location));
    return;
  }
  if (route != nullptr) {
    for (std::size_t i = 0; i < route->segments.size(); ++i) {
      // Wildcard values are taken by position from the decoded segments.
      if (route->segments[i].wildcard) r.pathValues[route->segments[i].text] = segments[i];
    }
    route->handler(r, w);
    return;
  }
  std::string allow = allowedMethods(segments);
  if (allow.empty()) {
    writePlainText(w, 404, "404 page not found");
    return;
  }
  w.setHeader("Allow", std::move(allow));
  writePlainText(w, 405, "Method Not Allowed");
}

}  // namespace parking
