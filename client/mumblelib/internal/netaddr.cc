/*
 * Converts socket addresses into NetAddr, a 16-byte IPv6-form address plus a host-order port, and
 * back into sockaddr_in6; IPv4 is stored behind the ::ffff: prefix so equality and printing treat
 * both families alike.
 */
#include "client/mumblelib/internal/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace mumblelib::internal {

namespace {
// Ten zero bytes then 0xFF 0xFF: the IPv4-mapped prefix, followed in ip_ by the four IPv4 bytes.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

NetAddr NetAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  NetAddr a;
  // The length check keeps the copy within what the caller passed; copying into a local struct
  // avoids reading through a cast pointer of another type.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(a.ip_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(a.ip_.data() + 12, &in.sin_addr, 4);
    a.port_ = ntohs(in.sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(a.ip_.data(), &in6.sin6_addr, 16);
    a.port_ = ntohs(in6.sin6_port);
  }
  return a;
}

sockaddr_in6 NetAddr::ToSockaddr6() const {
  // Value-initialized so flow info and scope id are zero.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  std::memcpy(&in6.sin6_addr, ip_.data(), 16);
  return in6;
}

bool NetAddr::IsV4() const {
  return std::memcmp(ip_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

std::string NetAddr::String() const {
  char text[INET6_ADDRSTRLEN];
  if (IsV4()) {
    inet_ntop(AF_INET, ip_.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, ip_.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port_);
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace mumblelib::internal
