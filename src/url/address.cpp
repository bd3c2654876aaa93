#include "url/address.hpp"

#include <charconv>

#include "util/numbers.hpp"

namespace tarn::url {
namespace {

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

// Addresses a link must never reach: this network, private, shared
// (carrier-grade NAT), loopback, link-local, protocol assignments (the
// anycast and NAT64 discovery addresses among them), documentation,
// benchmarking, multicast and reserved (with the broadcast address).
constexpr Ipv4Range kNonPublicIpv4[] = {
    {0x00000000, 8},   // 0.0.0.0/8
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0000000, 24},  // 192.0.0.0/24
    {0xC0000200, 24},  // 192.0.2.0/24
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xC6120000, 15},  // 198.18.0.0/15
    {0xC6336400, 24},  // 198.51.100.0/24
    {0xCB007100, 24},  // 203.0.113.0/24
    {0xE0000000, 4},   // 224.0.0.0/4
    {0xF0000000, 4},   // 240.0.0.0/4
};

bool is_public_ipv4(std::uint32_t address) {
  for (const auto& range : kNonPublicIpv4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return false;
  }
  return true;
}

bool is_public_ipv6(const Ipv6Address& address) {
  const auto& p = address.pieces;
  const auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  };
  const std::uint32_t last32 = std::uint32_t{p[6]} << 16 | p[7];

  // ::ffff:a.b.c.d and 64:ff9b::a.b.c.d reach the IPv4 address they carry.
  if (zero(0, 5) && p[5] == 0xFFFF) return is_public_ipv4(last32);
  if (p[0] == 0x0064 && p[1] == 0xFF9B && zero(2, 6)) return is_public_ipv4(last32);
  // 6to4 leads to its embedded IPv4 address as well.
  if (p[0] == 0x2002 && !is_public_ipv4(std::uint32_t{p[1]} << 16 | p[2])) return false;

  // The forms whose way to an IPv4 address is the local network's business
  // (a tunnel, a translator of the site's own) are never public, whatever
  // address they carry: IPv4-compatible ::a.b.c.d (with :: and ::1),
  // IPv4-translated ::ffff:0:a.b.c.d and the local-use NAT64 prefix.
  if (zero(0, 6)) return false;                                          // ::/96
  if (zero(0, 4) && p[4] == 0xFFFF && p[5] == 0) return false;           // ::ffff:0:0/96
  if (p[0] == 0x0064 && p[1] == 0xFF9B && p[2] == 0x0001) return false;  // 64:ff9b:1::/48
  if ((p[0] & 0xFF00) == 0xFF00) return false;                           // ff00::/8 multicast
  if ((p[0] & 0xFE00) == 0xFC00) return false;                           // fc00::/7 unique local
  if ((p[0] & 0xFFC0) == 0xFE80) return false;                           // fe80::/10 link-local
  if ((p[0] & 0xFFC0) == 0xFEC0) return false;                           // fec0::/10 site-local
  return true;
}

}  // namespace

Ipv4Address Ipv4Address::from_bytes(std::span<const std::uint8_t, 4> b) {
  return {std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]};
}

Ipv6Address Ipv6Address::from_bytes(std::span<const std::uint8_t, 16> b) {
  Ipv6Address address;
  for (std::size_t i = 0; i < 8; ++i) {
    address.pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  }
  return address;
}

std::string to_string(Ipv4Address address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += format_int((address.value >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

std::string to_string(const Ipv6Address& address) {
  const auto& p = address.pieces;
  // The first longest run of at least two zero pieces is compressed.
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && p[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char buf[4];
    const auto r = std::to_chars(buf, buf + sizeof buf, p[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out;
}

bool is_public_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return is_public_ipv4(v4->value);
  return is_public_ipv6(std::get<Ipv6Address>(address));
}

}  // namespace tarn::url
