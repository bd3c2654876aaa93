/*
 * Checks is_public_address over IPv4 ranges, IPv6 ranges and IPv6 forms that carry an IPv4
 * address. The address text goes through parse_host, so the URL host parser is exercised too. Each
 * table test walks rows of text and expected verdict. The last test feeds socket-order bytes
 * through from_bytes and checks the stored value, the text form and the verdict.
 */
#include <gtest/gtest.h>

#include "url/address.hpp"
#include "url/url.hpp"

namespace tarn::url {
namespace {

// Text containing a colon is taken as IPv6 and wrapped in brackets, the form a URL host carries;
// anything else goes in bare as IPv4 text. A row that does not parse records a failure but does
// not stop the test, and the default IpAddress returned then only keeps the loop going.
IpAddress ip(const std::string& text) {
  const bool v6 = text.find(':') != std::string::npos;
  const auto host = parse_host(v6 ? "[" + text + "]" : text);
  EXPECT_TRUE(host.ok() && host->ip()) << text;
  return host.ok() && host->ip() ? *host->ip() : IpAddress{};
}

struct PublicCase {
  const char* address;
  bool is_public;
};

// Each range by its first and last address, and its neighbours outside.
TEST(PublicAddress, Ipv4RangeEdges) {
  const PublicCase cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false}, {"11.0.0.0", true},
      {"100.63.255.255", true},   {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"126.255.255.255", true},  {"127.0.0.0", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
      {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.255.255", false}, {"169.255.0.0", true},
      {"172.15.255.255", true},   {"172.16.0.0", false},      {"172.31.255.255", false}, {"172.32.0.0", true},
      {"192.0.1.255", true},      {"192.0.2.0", false},       {"192.0.2.255", false},    {"192.0.3.0", true},
      {"192.167.255.255", true},  {"192.168.0.0", false},     {"192.168.255.255", false}, {"192.169.0.0", true},
      {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.255.255", false}, {"198.20.0.0", true},
      {"198.51.99.255", true},    {"198.51.100.0", false},    {"198.51.100.255", false}, {"198.51.101.0", true},
      {"203.0.112.255", true},    {"203.0.113.0", false},     {"203.0.113.255", false},  {"203.0.114.0", true},
      {"223.255.255.255", true},  {"224.0.0.0", false},       {"239.255.255.255", false},
      {"240.0.0.0", false},       {"255.255.255.255", false},
      {"191.255.255.255", true},  {"192.0.0.0", false},       {"192.0.0.255", false},    {"192.0.1.0", true},
      {"8.8.8.8", true},          {"1.1.1.1", true},          {"192.0.0.1", false},      {"192.0.0.170", false},
  };
  for (const auto& c : cases) {
    // The trace puts the address text on any failing expectation, and EXPECT rather than ASSERT
    // lets every remaining row still run.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_address(ip(c.address)), c.is_public);
  }
}

TEST(PublicAddress, Ipv6Ranges) {
  // ::1:0:0 being public shows that the ::/96 rule needs the upper 96 bits all zero. fe7f:...
  // public against fe80:: not public marks the exact edge of the next prefix.
  const PublicCase cases[] = {
      {"::", false},
      {"::1", false},
      // IPv4-compatible (::/96), whatever address it carries.
      {"::2", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      {"::ffff:ffff", false},
      {"::1:0:0", true},
      {"ff00::", false},
      {"ff02::1", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"feff:ffff::", false},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fc00::", false},
      {"fd00::1", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::", false},
      {"fe80::1", false},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // Site-local (fec0::/10), deprecated but still routed inside a site.
      {"fec0::", false},
      {"fec0::1", false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::1", true},         // documentation prefix included
      {"2001:4860::1", true},
      {"2606:4700::1111", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_address(ip(c.address)), c.is_public);
  }
}

// Mapped, NAT64 and 6to4 addresses lead to an IPv4 address and are judged by
// it; the translated and local-use NAT64 forms are never public.
TEST(PublicAddress, Ipv6FormsThatCarryIpv4) {
  // For 2002: addresses the IPv4 address sits in the second and third pieces and the rest is
  // ignored, so 2002:808:808:ffff::fe80:1 stays public. A prefix that differs, such as ::fffe: or
  // 64:ff9b:0:1::, is judged as a plain IPv6 address.
  const PublicCase cases[] = {
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:255.255.255.255", false},
      {"::ffff:8.8.8.8", true},
      {"::fffe:127.0.0.1", true},    // not the mapped prefix
      {"64:ff9b::a00:1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::169.254.169.254", false},
      {"64:ff9b::8.8.8.8", true},
      // The local-use NAT64 prefix (64:ff9b:1::/48) leads to a translator of
      // the site's own choosing: never public, whatever it carries.
      {"64:ff9b:1::a00:1", false},
      {"64:ff9b:1::8.8.8.8", false},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b:2::8.8.8.8", true},
      {"64:ff9b:0:1::8.8.8.8", true},
      // IPv4-translated (::ffff:0:0/96), whatever address it carries.
      {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:8.8.8.8", false},
      {"::1:ffff:0:8.8.8.8", true},
      {"::ffff:192.0.0.1", false},
      {"64:ff9b::192.0.0.1", false},
      {"2002:c0a8:101::1", false},   // 192.168.1.1
      {"2002:7f00:1::", false},      // 127.0.0.1
      {"2002:e000::1", false},       // 224.0.0.0
      {"2002:808:808::1", true},     // 8.8.8.8
      {"2002:808:808:ffff::fe80:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_address(ip(c.address)), c.is_public);
  }
}

TEST(PublicAddress, SocketBytesAndText) {
  const std::uint8_t v4[4] = {192, 168, 1, 20};
  // from_bytes takes the first byte as most significant: 192, 168, 1, 20 give 0xC0, 0xA8, 0x01,
  // 0x14.
  EXPECT_EQ(Ipv4Address::from_bytes(v4).value, 0xC0A80114u);
  EXPECT_EQ(to_string(Ipv4Address::from_bytes(v4)), "192.168.1.20");
  EXPECT_FALSE(is_public_address(Ipv4Address::from_bytes(v4)));

  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0a};
  const auto address = Ipv6Address::from_bytes(v6);
  EXPECT_EQ(address.pieces[1], 0x0db8);
  // The pieces are 2001, db8, 0, 0, 1, 0, 0, a. The two runs of two zeros tie, and only the first
  // is written as "::".
  EXPECT_EQ(to_string(address), "2001:db8::1:0:0:a");

  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_FALSE(is_public_address(Ipv6Address::from_bytes(mapped)));
}

}  // namespace
}  // namespace tarn::url
