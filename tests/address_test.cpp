// Device addresses: URL parsing and host:port splitting.
#include <gtest/gtest.h>

#include "parking/address.h"

namespace parking {
namespace {

TEST(ParseURL, AcceptsAndSplitsDeviceURLs) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://192.168.1.20/eventos/placas", "http", "", "192.168.1.20", "",
       "/eventos/placas"},
      {"HTTPS://camara-1.local:8443", "HTTPS", "", "camara-1.local", "8443", ""},
      {"http://admin:cl%41ve@10.0.0.5:80/a?b=c&d=%2F", "http", "admin:cl%41ve", "10.0.0.5", "80",
       "/a?b=c&d=%2F"},
      {"http://[fe80::1%25eth0]:8080/x", "http", "", "fe80::1%25eth0", "8080", "/x"},
      {"rtsp+tcp://[::1]/", "rtsp+tcp", "", "::1", "", "/"},
      {"http://cam?canal=1#vista", "http", "", "cam", "", "?canal=1"},
  };
  for (const auto& c : cases) {
    auto url = parseURL(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->userinfo, c.userinfo) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->path, c.path) << c.url;
  }
}

TEST(ParseURL, RefusesWhatIsNotAURL) {
  for (const char* url : {
           "",
           "192.168.1.20/x",        // no scheme
           "http:///x",             // no host
           "http://",               // nothing after the scheme
           "http://user@/x",        // userinfo without host
           "1http://cam/",          // scheme must start with a letter
           "ht tp://cam/",          // blank in the scheme
           "http//cam/",            // no "://"
           "http://cam:80a/",       // port not numeric
           "http://[fe80::1/x",     // unclosed bracket
           "http://[fe80::1]x/",    // text after the bracket
           "http://[zz::1]/",       // not an IPv6 address
           "http://fe80::1/",       // unbracketed IPv6
           "http://cam/a b",        // blank in the path
           "http://cam/%zz",        // bad escape
           "http://cam/%4",         // truncated escape
           "http://ca%m/",          // bad escape in the host
           " http://cam/",          // untrimmed
           "http://cam/\"x\"",      // quote is not a URL character
           "http://cam/#a#b",       // second '#'
       }) {
    EXPECT_FALSE(parseURL(url).has_value()) << url;
  }
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"192.168.1.30:9100", "192.168.1.30", "9100"},
      {"impresora.local:9100", "impresora.local", "9100"},
      {"[fe80::1]:9100", "fe80::1", "9100"},
      {":9100", "", "9100"},
      {"impresora:", "impresora", ""},
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    auto parts = splitHostPort(c.address);
    ASSERT_TRUE(parts.has_value()) << c.address;
    EXPECT_EQ(parts->first, c.host) << c.address;
    EXPECT_EQ(parts->second, c.port) << c.address;
  }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
  for (const char* address : {
           "",
           "192.168.1.30",     // no port
           "fe80::1:9100",     // unbracketed colons
           "[fe80::1]",        // bracketed without port
           "[fe80::1]x:9100",  // text after the bracket
           "[fe80::1:9100",    // unclosed bracket
           "host]:9100",       // stray closing bracket
           "ho[st:9100",       // stray opening bracket
           "[a[b]:9100",       // bracket inside the brackets
       }) {
    EXPECT_FALSE(splitHostPort(address).has_value()) << address;
  }
}

}  // namespace
}  // namespace parking
