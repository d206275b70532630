#pragma once
// Device addresses: URL parsing and host:port splitting.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parking {

struct ParsedURL {
  std::string scheme;  // as written
  std::string userinfo;
  std::string host;  // IPv6 without brackets
  std::string port;  // empty when absent
  std::string path;  // from the first '/' after the authority, query included
};

// A URL with a scheme, "://", a non-empty host (name, IPv4 or bracketed IPv6),
// an optional numeric port, and otherwise only characters legal in a URL with
// valid %XX escapes. Nothing when it does not parse.
std::optional<ParsedURL> parseURL(std::string_view url);

// Splits at the last ':'; an IPv6 host must be bracketed ("[fe80::1]:9100")
// and is returned without brackets. Nothing for a missing ':', unbracketed
// colons in the host, or text after ']' other than ":port". Parts may be empty.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace parking
