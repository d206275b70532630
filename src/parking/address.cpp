/*
 * Validates device addresses by hand. parseURL peels off the scheme, then the authority (userinfo,
 * host, port), then the path with its query. It checks each piece's characters with onlyURLChars
 * and IPv6 literals with inet_pton, and it checks a fragment but does not keep it. splitHostPort
 * handles a bare "host:port" and checks only where colons and brackets sit, not which characters
 * the parts hold.
 */
#include "parking/address.h"

#include <arpa/inet.h>

#include <string>

namespace parking {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character of `text` is unreserved, a sub-delimiter, one of
// `extra`, or part of a valid %XX escape.
bool onlyURLChars(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two more characters: "%4" at the end fails, while "%41" passes and the loop
      // steps past both digits.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validScheme(std::string_view scheme) {
  // The first character must be a letter: "svn+ssh" passes, "1http" fails.
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool validPort(std::string_view port) {
  // An empty port passes, so "cam:" yields an empty port.
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, optionally with a zone "%25name".
bool validIPv6Literal(std::string_view literal) {
  std::string_view address = literal;
  // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "eth0".
  if (auto zone = literal.find("%25"); zone != std::string_view::npos) {
    address = literal.substr(0, zone);
    std::string_view name = literal.substr(zone + 3);
    if (name.empty() || !onlyURLChars(name, "")) return false;
  }
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string text(address);
  in6_addr parsed{};
  return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// Fills host and port from "host[:port]" or "[v6][:port]".
bool parseHostPort(std::string_view hostport, ParsedURL& url) {
  std::string_view rest;
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = hostport.substr(1, close - 1);
    if (!validIPv6Literal(literal)) return false;
    url.host = literal;
    rest = hostport.substr(close + 1);
    // After ']' only ":port" or nothing may follow; "[::1]x" fails.
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    std::size_t colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    // The split is at the first colon, so "cam:80:90" gives host "cam" and port "80:90", which
    // validPort rejects.
    if (!onlyURLChars(host, "")) return false;
    url.host = host;
    if (colon != std::string_view::npos) rest = hostport.substr(colon);
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);
    if (!validPort(rest)) return false;
    url.port = rest;
  }
  return !url.host.empty();
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
  ParsedURL url;
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || !validScheme(text.substr(0, separator))) {
    return std::nullopt;
  }
  url.scheme = text.substr(0, separator);
  text.remove_prefix(separator + 3);

  std::size_t authorityEnd = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authorityEnd);
  std::string_view rest = authorityEnd == std::string_view::npos ? "" : text.substr(authorityEnd);

  // The last '@' ends the userinfo. Any earlier '@' would sit inside the userinfo, which
  // onlyURLChars rejects.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!onlyURLChars(userinfo, ":")) return std::nullopt;
    url.userinfo = userinfo;
    authority.remove_prefix(at + 1);
  }
  if (!parseHostPort(authority, url)) return std::nullopt;

  std::size_t hash = rest.find('#');
  std::string_view target = rest.substr(0, hash);
  if (!onlyURLChars(target, ":@/?")) return std::nullopt;
  if (hash != std::string_view::npos && !onlyURLChars(rest.substr(hash + 1), ":@/?")) {
    return std::nullopt;
  }
  url.path = target;
  return url;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  // The last ':' starts the port: "[fe80::1]:9100" gives "fe80::1" and "9100". A bracketed host
  // with no port, "[fe80::1]", fails because its last colon sits inside the brackets.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  bool bracketed = address.starts_with('[');
  std::string_view host;
  std::size_t afterHost = 0;
  if (bracketed) {
    std::size_t close = address.find(']');
    // The port's colon must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    afterHost = close + 1;
  } else {
    host = address.substr(0, colon);
    // An unbracketed IPv6 host such as "fe80::1:9100" is rejected.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Stray brackets: inside the host, or anywhere outside a bracketed host.
  if (address.substr(bracketed ? 1 : 0).find('[') != std::string_view::npos ||
      address.substr(afterHost).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  // The port is not checked for digits: "cam:http" gives the port "http", and ":80" gives an empty
  // host.
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace parking
