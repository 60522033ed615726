// The client's UDP voice socket: dual-stack IPv6 bound to [::]:0, so that an
// IPv4 server is reached through its IPv4-mapped address. Non-blocking; a
// receive waits in poll(2) on the socket and the connection's cancellation.
// Like the TLS connection, the descriptor is closed only with the last owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/mumblelib/internal/cancel.h"
#include "client/mumblelib/internal/netaddr.h"

namespace mumblelib::internal {

class UdpSocket {
 public:
  // Opens and binds the socket (every local address, a port the system
  // chooses). Errors carry the system's reason.
  static Error Listen(std::shared_ptr<Cancel> cancel, std::shared_ptr<UdpSocket>* out);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  const NetAddr& LocalAddr() const { return local_; }

  // Sends one datagram without waiting: with the socket's send buffer full it
  // is dropped and the system's error returned; ErrConnClosed after Close.
  Error SendTo(std::span<const std::uint8_t> datagram, const NetAddr& to);

  // Waits for one datagram (at most buf.size() bytes are kept). Returns
  // ErrConnClosed once the socket is closed or the cancellation fired.
  Error RecvFrom(std::span<std::uint8_t> buf, std::size_t* n, NetAddr* from);

  // Closing belongs to ending the connection: it fires the connection's
  // cancellation (which wakes a waiting receive), and later calls fail. Safe
  // from any thread, more than once. A socket nobody else uses yet is simply
  // dropped instead.
  void Close();

 private:
  UdpSocket(int fd, NetAddr local, std::shared_ptr<Cancel> cancel)
      : fd_(fd), local_(local), cancel_(std::move(cancel)) {}

  int fd_;
  NetAddr local_;
  std::shared_ptr<Cancel> cancel_;
  std::atomic<bool> closed_{false};
};

}  // namespace mumblelib::internal
