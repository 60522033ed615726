/*
 * A dual-stack, non-blocking UDP socket for one connection. Listen creates and binds it, SendTo
 * never waits, and RecvFrom loops between recvfrom and a poll-based wait that the connection's
 * Cancel can interrupt. Close only marks the socket and fires that Cancel; the descriptor itself
 * is closed in the destructor, so it stays valid while any owner still holds the shared pointer.
 */
#include "client/mumblelib/internal/udpsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/mumblelib/internal/transport.h"

namespace mumblelib::internal {

namespace {
Error SysError(const char* what) {
  return Error::New(std::string("udp: ") + what + ": " + std::strerror(errno));
}
}  // namespace

Error UdpSocket::Listen(std::shared_ptr<Cancel> cancel, std::shared_ptr<UdpSocket>* out) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  // With IPV6_V6ONLY off the socket is dual-stack, so IPv4 peers are sent to and seen as
  // IPv4-mapped IPv6 addresses, and `from` in RecvFrom can equal the server's mapped address.
  int off = 0;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  // Binding to port 0 lets the system pick a port; getsockname then reads the real local address,
  // port included, for LocalAddr.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // The error is built before close, because close may change errno and the message would then
    // name the wrong reason.
    Error err = SysError("listen");
    ::close(fd);
    return err;
  }
  out->reset(new UdpSocket(fd, NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len),
                           std::move(cancel)));
  return Error();
}

UdpSocket::~UdpSocket() { ::close(fd_); }

Error UdpSocket::SendTo(std::span<const std::uint8_t> datagram, const NetAddr& to) {
  // Checked once up front; a send is a single non-blocking call, so a Close that comes during it
  // is not seen.
  if (closed_.load() || cancel_->Fired()) return ErrConnClosed;
  sockaddr_in6 sa = to.ToSockaddr6();
  for (;;) {
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    // A full send buffer (EAGAIN) fails too: the datagram is dropped rather
    // than waited for, as a lost one would be.
    return SysError("write");
  }
}

Error UdpSocket::RecvFrom(std::span<std::uint8_t> buf, std::size_t* n, NetAddr* from) {
  for (;;) {
    // Rechecked on every pass, so a Close that lands between a wakeup and the next recvfrom still
    // ends the loop.
    if (closed_.load() || cancel_->Fired()) return ErrConnClosed;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t r = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r >= 0) {
      *n = static_cast<std::size_t>(r);
      *from = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read");
    // No deadline: only a readable socket, the cancellation or a poll failure ends the wait. When
    // the socket is readable the loop retries recvfrom, which may again find nothing and wait once
    // more.
    WaitResult w = WaitFor(fd_, POLLIN, *cancel_, std::nullopt);
    if (w == WaitResult::Cancelled) return ErrConnClosed;
    if (w == WaitResult::Failed) return SysError("read");
  }
}

void UdpSocket::Close() {
  // The flag is stored before firing, so a receive woken by the cancellation sees it and returns
  // ErrConnClosed.
  closed_.store(true);
  cancel_->Fire();
}

}  // namespace mumblelib::internal
