// IP addresses as the URL layer and the network code see them, and the one
// answer to "may we reach this address from a link?".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarn::url {

// An IPv4 address as one number, most significant byte first:
// 127.0.0.1 is 0x7F000001.
struct Ipv4Address {
  std::uint32_t value = 0;

  // From the four bytes of a sockaddr_in's address (network order).
  static Ipv4Address from_bytes(std::span<const std::uint8_t, 4> bytes);

  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// An IPv6 address as eight 16-bit pieces, most significant first.
struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};

  // From the sixteen bytes of a sockaddr_in6's address (network order).
  static Ipv6Address from_bytes(std::span<const std::uint8_t, 16> bytes);

  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// "192.0.2.1".
std::string to_string(Ipv4Address address);
// Lower-case hex without leading zeros, the first longest run of two or more
// zero pieces written as "::", no brackets: "2001:db8::1".
std::string to_string(const Ipv6Address& address);

// False for this network, private, shared (carrier-grade NAT), loopback,
// link-local, protocol-assignment (192.0.0.0/24), documentation,
// benchmarking, multicast and reserved IPv4 ranges, and for the unspecified,
// loopback, IPv4-compatible (::/96), IPv4-translated (::ffff:0:0/96),
// local-use NAT64 (64:ff9b:1::/48), multicast, unique-local, link-local and
// site-local (fec0::/10) IPv6 ranges. IPv4-mapped and NAT64 (64:ff9b::/96)
// addresses are judged as the IPv4 address they carry; a 6to4 address
// (2002::/16) is not public when its embedded IPv4 address is not. Every
// caller that decides whether a link or a fetch may reach an address uses
// this one function.
bool is_public_address(const IpAddress& address);

}  // namespace tarn::url
