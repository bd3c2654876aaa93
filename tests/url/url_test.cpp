// What the oracle table cannot show: the structured host, the reasons for
// failure, input that is not UTF-8, and the setters' refusals.

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace tarn::url {
namespace {

struct HostCase {
  const char* input;
  HostKind kind;
  const char* hostname;
};

// The forms a link check must recognise as addresses, not names.
TEST(UrlHost, KindsOfHost) {
  // 127.1 fills the last three bytes from its final part, 2130706433 is 0x7F000001 and 0177 is
  // octal 127. Percent escapes and full-width digits become ASCII before the IPv4 parse, so each
  // of these gives 127.0.0.1. Under the non-special scheme sc, the same 127.1 stays an opaque
  // host, and non-ASCII in an opaque host is percent-encoded instead of converted as ü.de is.
  const HostCase cases[] = {
      {"http://127.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://%31%32%37.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://１２７.１/", HostKind::ipv4, "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/", HostKind::ipv6, "[::ffff:7f00:1]"},
      {"http://[::1]/", HostKind::ipv6, "[::1]"},
      {"sc://[::1]/", HostKind::ipv6, "[::1]"},
      {"http://%6c%6fcalhost/", HostKind::domain, "localhost"},
      {"http://Example.COM./", HostKind::domain, "example.com."},
      {"http://1.2.3.4.example/", HostKind::domain, "1.2.3.4.example"},
      {"http://ü.de/", HostKind::domain, "xn--tda.de"},
      {"sc://127.1/", HostKind::opaque, "127.1"},
      {"mailto://Host/x", HostKind::opaque, "Host"},
      {"sc://ñ/", HostKind::opaque, "%C3%B1"},
      {"file:///etc/hosts", HostKind::empty, ""},
      {"file://localhost/etc/hosts", HostKind::empty, ""},
      {"sc:///x", HostKind::empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << describe(url.error());
    ASSERT_TRUE(url->parsed_host().has_value());
    const Host& host = *url->parsed_host();
    EXPECT_EQ(host.kind(), c.kind);
    EXPECT_EQ(host.serialize(), c.hostname);
    // ip() must be present for the two address kinds and absent for domain, opaque and empty
    // hosts.
    EXPECT_EQ(host.ip().has_value(), c.kind == HostKind::ipv4 || c.kind == HostKind::ipv6);
  }
}

TEST(UrlHost, AddressesCarryTheirNumbers) {
  const auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->parsed_host()->ip(), IpAddress(Ipv4Address{0x7F000001}));

  const auto v6 = Url::parse("http://[2001:db8::ffff:1.2.3.4]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->parsed_host()->ip(), IpAddress(Ipv6Address{{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x0102, 0x0304}}));
}

TEST(UrlHost, NoHostAtAll) {
  for (const char* input : {"mailto:a@b", "sc:/x", "javascript:alert(1)"}) {
    SCOPED_TRACE(input);
    const auto url = Url::parse(input);
    ASSERT_TRUE(url.ok());
    EXPECT_FALSE(url->parsed_host().has_value());
    EXPECT_EQ(url->hostname(), "");
  }
}

TEST(UrlHost, ParseHostDirectly) {
  // Passing true parses an opaque host, which keeps %41 and the case. The default parses a domain,
  // decoding %41 and lowering the result to "example". With empty text the opaque form gives an
  // empty host, while the domain form fails with missing_host.
  const auto opaque = parse_host("Ex%41mple", true);
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->kind(), HostKind::opaque);
  EXPECT_EQ(opaque->name(), "Ex%41mple");

  const auto domain = parse_host("Ex%41mple");
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(domain->kind(), HostKind::domain);
  EXPECT_EQ(domain->name(), "example");

  EXPECT_EQ(parse_host("", true)->kind(), HostKind::empty);
  EXPECT_EQ(parse_host("").error(), ParseError::missing_host);
}

struct ErrorCase {
  const char* input;
  ParseError error;
};

TEST(UrlErrors, EachFailureNamesItsReason) {
  // 4294967296 is one past the largest 32-bit value and 65536 one past the largest port. foo.0x
  // fails as IPv4, unlike 1.2.3.4.example, because its last label looks numeric and sends the
  // whole host to the IPv4 parser.
  const ErrorCase cases[] = {
      {"example.com/x", ParseError::missing_scheme},
      {"", ParseError::missing_scheme},
      {"http://", ParseError::missing_host},
      {"http://user@/x", ParseError::missing_host},
      {"http://exa mple.com/", ParseError::invalid_domain},
      {"http://a%25b/", ParseError::invalid_domain},
      {"http://ü%00.evil/", ParseError::invalid_domain},
      {"http://%C0%AE/", ParseError::invalid_domain},
      {"sc://a b/", ParseError::invalid_host},
      {"http://1.2.3.4.5/", ParseError::invalid_ipv4},
      {"http://foo.0x/", ParseError::invalid_ipv4},
      {"http://4294967296/", ParseError::invalid_ipv4},
      {"http://[::1/", ParseError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::invalid_ipv6},
      {"http://h:65536/", ParseError::invalid_port},
      {"http://h:8a/", ParseError::invalid_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.ok()) << url->href();
    EXPECT_EQ(url.error(), c.error);
    EXPECT_FALSE(describe(url.error()).empty());
  }
}

TEST(UrlErrors, InvalidUtf8IsRefusedAnywhere) {
  // Bad bytes are refused in the path, the host and the query, and in input with no scheme at all.
  for (const std::string input : {"http://h/\xFF", "http://\xC3(/", "http://h/?\xED\xA0\x80", "\xE2\x82"}) {
    SCOPED_TRACE(input);
    const auto url = Url::parse(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), ParseError::invalid_utf8);
  }
  auto url = Url::parse("http://h/");
  ASSERT_TRUE(url.ok());
  // Setters given invalid UTF-8 change nothing. set_protocol reports false, and set_search and
  // set_hash, which return nothing, leave href as it was.
  EXPECT_FALSE(url->set_protocol("https\xFF"));
  url->set_search("a=\xFF");
  url->set_hash("\xFF");
  EXPECT_EQ(url->href(), "http://h/");
}

TEST(UrlErrors, BaseThatDoesNotParse) {
  EXPECT_EQ(Url::parse("x", "no scheme").error(), ParseError::missing_scheme);
  // A base with an opaque path cannot have a relative input resolved against it, so it fails as if
  // there were no scheme.
  EXPECT_EQ(Url::parse("x", "mailto:opaque").error(), ParseError::missing_scheme);
}

// The link check's upgrade: parse, then change http to https.
TEST(UrlSetters, UpgradeToHttpsDropsOnlyTheNewDefaultPort) {
  struct Case {
    const char* input;
    const char* upgraded;
  };
  // Leading and trailing spaces are trimmed, and scheme and host are lowered while the username
  // keeps its case; /a/../b becomes /b. Port 443 is written in the http URL but dropped once https
  // makes it the default. Port 80 is already dropped at parse, and 8443 is kept.
  const Case cases[] = {
      {"  HTTP://User@Example.COM:443/a/../b?q#f  ", "https://User@example.com/b?q#f"},
      {"http://example.com:80/", "https://example.com/"},
      {"http://example.com:8443/", "https://example.com:8443/"},
      {"http://127.1:443/", "https://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok());
    EXPECT_TRUE(url->set_protocol("https"));
    EXPECT_EQ(url->href(), c.upgraded);
    // port_number must match that of the upgraded text parsed afresh, so the numeric port agrees
    // with what href shows.
    EXPECT_EQ(url->port_number(), Url::parse(c.upgraded)->port_number());
  }
}

TEST(UrlSetters, RefusalLeavesTheUrlUnchanged) {
  struct Case {
    const char* input;
    const char* scheme;
  };
  const Case cases[] = {
      {"mailto:a@b", "https"},       // non-special to special
      {"https://h/", "sc"},          // special to non-special
      {"http://u:p@h/", "file"},     // credentials cannot go to file
      {"http://h:81/", "file"},      // nor can a port
      {"file:///x", "http"},         // file with an empty host
      {"http://h/", "1http"},        // not a scheme
      {"http://h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.scheme);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok());
    const std::string before = url->href();
    EXPECT_FALSE(url->set_protocol(c.scheme));
    EXPECT_EQ(url->href(), before);
  }
}

TEST(UrlSetters, SearchReplacesTheQueryAndEncodesIt) {
  auto url = Url::parse("mailto:a@b?x=1&CC=c#f");
  ASSERT_TRUE(url.ok());
  // The new value replaces the whole query. The space and the "#" are escaped as %20 and %23, so
  // the "#" cannot start a fragment, and the existing fragment #f is kept.
  url->set_search("CC=c&body=a b#c");
  EXPECT_EQ(url->query(), "CC=c&body=a%20b%23c");
  EXPECT_EQ(url->href(), "mailto:a@b?CC=c&body=a%20b%23c#f");
  // An empty value removes the query entirely, leaving no "?" rather than an empty query.
  url->set_search("");
  EXPECT_FALSE(url->query().has_value());
  EXPECT_EQ(url->href(), "mailto:a@b#f");
}

}  // namespace
}  // namespace tarn::url
