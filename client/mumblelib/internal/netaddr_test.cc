/*
 * Tests NetAddr and JoinHostPort, building sockaddr_in and sockaddr_in6 values from text with
 * inet_pton and passing them through FromSockaddr.
 */
#include "client/mumblelib/internal/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace mumblelib::internal {
namespace {

NetAddr V4(const char* ip, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

NetAddr V6(const char* ip, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
}

TEST(JoinHostPort, BracketsAnyHostWithAColon) {
  EXPECT_EQ(JoinHostPort("localhost", 64738), "localhost:64738");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 1), "127.0.0.1:1");
  EXPECT_EQ(JoinHostPort("::1", 64738), "[::1]:64738");
  // Any colon brackets the host, even a host:port text that is no address.
  EXPECT_EQ(JoinHostPort("example.org:80", 64738), "[example.org:80]:64738");
  // An empty host still gets the colon and port.
  EXPECT_EQ(JoinHostPort("", 0), ":0");
}

TEST(NetAddr, PrintsAddressAndPortWithIPv6InBrackets) {
  EXPECT_EQ(V4("127.0.0.1", 64738).String(), "127.0.0.1:64738");
  EXPECT_EQ(V6("::ffff:10.1.2.3", 5).String(), "10.1.2.3:5");
  EXPECT_EQ(V6("::1", 64738).String(), "[::1]:64738");
  // A default NetAddr is all zero, which lacks the mapped prefix, so it prints as IPv6.
  EXPECT_EQ(NetAddr().String(), "[::]:0");
}

TEST(NetAddr, IPv4MappedEqualsIPv4) {
  EXPECT_EQ(V6("::ffff:127.0.0.1", 9), V4("127.0.0.1", 9));
  EXPECT_FALSE(V6("::ffff:127.0.0.1", 9) == V4("127.0.0.1", 10));
  EXPECT_FALSE(V4("127.0.0.2", 9) == V4("127.0.0.1", 9));
  EXPECT_FALSE(V6("::1", 9) == V4("127.0.0.1", 9));
}

TEST(NetAddr, RoundTripsThroughSockaddr6) {
  // Covers both branches of FromSockaddr: the IPv4 value goes out mapped and must come back equal.
  for (NetAddr a : {V4("192.0.2.7", 1234), V6("2001:db8::1", 80)}) {
    sockaddr_in6 in6 = a.ToSockaddr6();
    EXPECT_EQ(NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6), a);
  }
}

}  // namespace
}  // namespace mumblelib::internal
