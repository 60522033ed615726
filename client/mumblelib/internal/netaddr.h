// Network addresses as the client compares and prints them: an IP address
// and a port, IPv4 held in its IPv4-mapped IPv6 form so that a datagram that
// arrives on the dual-stack socket compares equal to the IPv4 peer of the
// TLS connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mumblelib::internal {

class NetAddr {
 public:
  // [::]:0
  NetAddr() = default;

  // The address of a sockaddr_in or sockaddr_in6; anything else gives [::]:0.
  static NetAddr FromSockaddr(const sockaddr* sa, socklen_t len);

  // The address as a sockaddr_in6 (IPv4 as IPv4-mapped), for the dual-stack
  // UDP socket.
  sockaddr_in6 ToSockaddr6() const;

  bool IsV4() const;
  std::uint16_t port() const { return port_; }

  // address:port; IPv4 (also IPv4-mapped) in dotted form, IPv6 in brackets:
  // "127.0.0.1:64738", "[::1]:64738".
  std::string String() const;

  // Same IP address (IPv4-mapped equal to IPv4) and same port.
  friend bool operator==(const NetAddr& a, const NetAddr& b) {
    return a.ip_ == b.ip_ && a.port_ == b.port_;
  }

 private:
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
};

// "host:port", or "[host]:port" when the host holds a colon anywhere (an
// IPv6 literal, but also text that is no address at all).
std::string JoinHostPort(std::string_view host, std::int64_t port);

}  // namespace mumblelib::internal
