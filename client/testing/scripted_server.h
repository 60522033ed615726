// A small Mumble-speaking server of our own on loopback, for tests that must
// drive a client down paths a real server never takes: it sends exactly the
// frames and datagrams a test asks for, records everything the client sends,
// and answers UDP on the same port (echo of the client's ping, voice in and
// out with the keys it handed out).
//
// One client at a time; after CloseClient() the next one may be accepted.
// Every wait has a time limit. Set-up failures throw std::runtime_error;
// sends report failure by returning false; waits report a miss by an empty
// optional.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/testing/murmur_fixture.h"
#include "client/testing/records.h"

namespace kivo::testing {

using std::chrono::milliseconds;

// One datagram that reached the server's UDP port (the sender becomes the
// client's UDP address).
struct Datagram {
  Bytes raw;            // as received
  bool decrypted = false;
  std::string error;    // the cipher's error when it did not decrypt
  Bytes plain;          // the plaintext when it did
  Clock::time_point at;
  bool IsPing() const { return decrypted && !plain.empty() && (plain[0] >> 5) == 1; }
};

// The keys of a CryptSetup as the server hands them out. The key's length
// selects the client's mode: 32 bytes secure, 0 lite, anything else legacy.
struct CryptKeys {
  Bytes key;
  Bytes client_nonce;  // the client's encrypt nonce = the server's decrypt nonce
  Bytes server_nonce;  // the server's encrypt nonce = the client's decrypt nonce
  static CryptKeys Legacy();  // 16-byte key and nonces of fixed test values
  static CryptKeys Secure();  // a 32-byte key, no nonces
};

// How the server's TCP socket takes the client's bytes; zero keeps the
// system's value. A small receive buffer and an Ethernet-sized segment make a
// server that stops reading fill the client's send buffer within seconds
// (over loopback the defaults let megabytes pile up first).
struct StreamOptions {
  int receive_buffer = 0;  // SO_RCVBUF, bytes
  int max_segment = 0;     // TCP_MAXSEG, bytes
};

struct HandshakeOptions {
  std::optional<CryptKeys> crypt = CryptKeys::Legacy();  // none: no CryptSetup
  std::uint32_t session = 7;   // the client's own session in ServerSync
  std::string user_name = "kivo";
  bool send_channels = true;   // root channel 0 and channel 1 "Lobby"
  bool send_user = true;       // the client's own UserState
  bool send_sync = true;
};

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 on a free port, TCP and UDP, serving `cert`.
  explicit ScriptedServer(const CertFiles& cert, const StreamOptions& stream = {});
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  int port() const { return port_; }

  // Accepts one TCP connection and completes the TLS handshake, dropping the
  // previous client with its recorded frames, datagrams and cipher. False
  // when nobody came in time or the handshake failed (see last_tls_error()).
  bool WaitForClient(milliseconds limit = milliseconds(10000));
  std::string last_tls_error() const;
  // Closes the client's connection (it sees the end of the stream).
  void CloseClient();
  bool WaitClientGone(milliseconds limit = milliseconds(10000));
  bool client_connected() const;
  // True when a new TCP connection waits to be accepted within `limit`.
  bool ClientWaiting(milliseconds limit);

  // The usual login: waits for the client's Version, answers with Version,
  // waits for Authenticate, then sends CryptSetup, channels, the user and
  // ServerSync as `options` say.
  bool Handshake(const HandshakeOptions& options = {}, milliseconds limit = milliseconds(10000));

  bool Send(std::uint16_t type, std::span<const std::uint8_t> payload);
  bool Send(std::uint16_t type, const Fields& fields) { return Send(type, fields.payload()); }
  // Raw bytes on the TLS stream (for broken framing).
  bool SendRawStream(std::span<const std::uint8_t> bytes);

  bool SendVersion();
  // Sends the CryptSetup and, the first time per client, keys the server's
  // own cipher from it (mode by key length, as the client chooses).
  bool SendCryptSetup(const CryptKeys& keys);
  bool SendChannelState(std::uint32_t id, std::string_view name, std::optional<std::uint32_t> parent);
  bool SendUserState(std::uint32_t session, std::string_view name, std::uint32_t channel);
  bool SendServerSync(std::uint32_t session);
  bool SendReject(std::uint32_t type, std::string_view reason);
  bool SendTextMessage(std::uint32_t actor, std::string_view message,
                       const std::vector<std::uint32_t>& channels,
                       const std::vector<std::uint32_t>& trees,
                       const std::vector<std::uint32_t>& sessions);
  bool SendPhotoShared(std::string_view id, std::uint32_t sender, std::string_view sender_name,
                       std::string_view url);
  // A voice packet from `session` through the TLS tunnel (header 0x80, Opus).
  bool SendTunnelVoice(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> opus);

  // Whether Ping frames from the client are answered (default true). A
  // server that answers nothing is silent.
  void SetAnswerPings(bool answer) { answer_pings_ = answer; }
  // Whether the client's stream is read (default true). While false, no
  // further frame is read, so the client's bytes pile up in the sockets until
  // its writes block; the server can still send. Applies to later clients.
  void SetReading(bool reading);

  // Every frame the current client sent.
  std::vector<Frame> Frames() const;
  std::size_t CountFrames(std::uint16_t type) const;
  // Waits for the nth (from 0) frame of `type` from the current client.
  std::optional<Frame> WaitForFrame(std::uint16_t type, milliseconds limit = milliseconds(10000),
                                    std::size_t nth = 0);

  // UDP. The client's address is learnt from its first datagram.
  // Whether pings are echoed (default true).
  void SetUdpEcho(bool echo) { udp_echo_ = echo; }
  std::vector<Datagram> Datagrams() const;
  // Waits for the nth (from 0) datagram that matches `pred`.
  std::optional<Datagram> WaitForDatagram(const std::function<bool(const Datagram&)>& pred,
                                          milliseconds limit = milliseconds(10000), std::size_t nth = 0);
  bool client_udp_known() const;
  // Encrypts `plain` with the server's cipher (as is when it has none) and
  // sends it to the client's UDP address.
  bool SendDatagram(std::span<const std::uint8_t> plain);
  // A voice packet from `session`, encrypted, by UDP.
  bool SendVoiceDatagram(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> opus);
  // The same datagram, encrypted with the server's cipher, from a second
  // socket of another port.
  bool SendDatagramFromWrongAddress(std::span<const std::uint8_t> plain);
  // `plain` encrypted with the server's cipher (as is when it has none);
  // empty when the cipher refuses.
  std::optional<Bytes> Seal(std::span<const std::uint8_t> plain);
  // Sends bytes to the client's UDP address unencrypted.
  bool SendRawDatagram(std::span<const std::uint8_t> raw);

  // The voice packet a server relays: header, varint session, varint
  // sequence, varint length, payload.
  static Bytes ServerVoicePacket(std::uint32_t session, std::int64_t sequence,
                                 std::span<const std::uint8_t> opus, std::uint8_t header = 0x80);

 private:
  class Tls;
  class Cipher;

  void ReadLoop();
  void UdpLoop();

  int port_ = 0;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int wrong_fd_ = -1;
  std::unique_ptr<Tls> tls_;
  std::unique_ptr<Cipher> cipher_;

  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> udp_echo_{true};
  std::atomic<bool> stop_{false};
  bool reading_ = true;   // guarded by mu_
  bool closing_ = false;  // guarded by mu_: CloseClient wakes a paused reader

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<Datagram> datagrams_;
  std::optional<sockaddr_in> client_udp_;
  bool reader_running_ = false;
  std::string tls_error_;

  std::thread reader_;
  std::thread udp_reader_;
};

}  // namespace kivo::testing
