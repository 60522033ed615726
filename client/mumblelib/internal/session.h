// The client session, MumbleClient's one implementation: the connection state machine, the
// control receive loop and its handlers, the keepalive, the server tables and
// the voice transport (UDP with its ping, or the TLS tunnel).
//
// Locks, in the only order they are ever taken:
//   mu_           reader/writer lock over every field below it; it may be held
//                 while a callback takes the front's output lock, but only by
//                 Disconnect's OnStateChange(0). Every other callback is made
//                 with no lock held.
//   connWriteMu_  around the writing of one frame; taken with no other lock.
//   cryptMu_      around one call on the voice cipher; taken with no other
//                 lock.
// Table reports take flushMu_ first and mu_ inside it (see below); timerMu_
// is a leaf.
// Closing a connection under mu_ takes that connection's own short internal
// locks (the TLS connection's, held around single non-blocking TLS calls,
// and its write queue's, held inside the queue's calls), never one that
// waits.
//
// Apart from its first two frames, Version (written by Connect before the
// connection's threads start) and Authenticate (the answer to the server's
// Version, before anything else can be queued), a connection is written only
// by its writer thread. Control messages and tunnel voice are queued for it:
// control in order, ahead of voice and never dropped (refused with
// ErrControlQueueFull while kControlQueueFrames wait); voice up to a second,
// the oldest dropped. So a server that stops reading never holds up the
// front's input loop, and a caller's success means "queued".
//
// Each connection has its own record (its cancellation and its sockets); the
// threads of a connection are handed that record when they start and never
// touch a later connection's sockets or state. Threads are joined outside mu_
// by the next Connect and by the destructor, never by themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/mumblelib/client.h"
#include "client/mumblelib/internal/cancel.h"
#include "client/mumblelib/internal/logger.h"
#include "client/mumblelib/internal/netaddr.h"
#include "client/mumblelib/internal/tables.h"
#include "client/mumblelib/internal/transport.h"
#include "client/mumblelib/internal/udpsocket.h"
#include "client/mumblelib/internal/writequeue.h"
#include "server/pkg/mumble/crypto/crypto.h"
#include "server/pkg/mumble/protocol/messages/channel_user.h"
#include "server/pkg/mumble/protocol/messages/message.h"
#include "server/pkg/mumble/protocol/protocol.h"

namespace mumblelib::internal {

// The session's periods. The defaults are the protocol's; tests shorten them.
struct Timing {
  Clock::duration readTimeout = std::chrono::seconds(30);  // per received frame
  Clock::duration keepalive = std::chrono::seconds(15);    // control-channel Ping
  Clock::duration udpPing = std::chrono::seconds(3);       // UDP ping datagram
  Clock::duration udpPingTTL = std::chrono::seconds(8);    // age up to which an echo proves UDP
  // After ServerSync, the table changes of this window are reported
  // together; zero reports each change at once.
  Clock::duration tableBurst = std::chrono::milliseconds(30);
};

// A control message found kControlQueueFrames others still waiting for a
// connection that takes nothing.
inline const Error ErrControlQueueFull = Error::New("mumblelib: control queue full");

// The UDP receive buffer; a datagram never exceeds it.
inline constexpr std::size_t kUDPBufferSize = 65536;

// The TLS dialer with the 10-second limit for dial and handshake together.
Error DialTLS(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel, DialTrust* trust,
              std::shared_ptr<Transport>* out);

class Session final : public MumbleClient {
 public:
  // `callbacks` must outlive the session.
  Session(ClientCallbacks* callbacks, Logger log, Dialer dial = DialTLS, Timing timing = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Disconnects and joins every thread the session ever started.
  ~Session() override;

  // The operations of MumbleClient (client.h states their contracts).
  Error Connect(std::string_view host, std::int64_t port, std::string username,
                std::string password) override;
  Error ConnectTrusting(std::string_view host, std::int64_t port, std::string username, std::string password,
                        std::string trust_sha256) override;
  void Disconnect() override;
  Error SendSelfMute(bool mute) override;
  Error SendSelfDeaf(bool deaf) override;
  Error SendTextMessage(std::string_view message) override;
  Error JoinChannel(std::uint32_t channel_id) override;
  int GetConnectionState() override;
  void SetVoiceDebug(bool enabled) override { voiceDebug_.store(enabled); }
  std::string GetChannelsJSON() override;
  std::string GetUsersJSON() override;
  void SetVoiceTarget(std::uint8_t target) override;
  Error SendVoiceFrame(std::span<const std::uint8_t> opus) override;
  Error SendLastVoiceFrame(std::span<const std::uint8_t> opus) override;
  void AdvanceVoiceSequence() override;
  void SetClientCertificateFile(std::string path) override;
  Error RegisterSelf() override;

 private:
  // One connection: made by Connect, ended by its cancellation.
  struct Connection {
    explicit Connection(std::shared_ptr<Cancel> c) : cancel(std::move(c)) {}
    // Fires the cancellation and closes the write queue, which together end
    // every thread of the connection.
    void End() {
      cancel->Fire();
      out.Close();
    }
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<Transport> conn;  // set once dialed, before any thread starts
    std::atomic<bool> synced{false};  // the first ServerSync has started the timers and UDP
    bool ended = false;               // its end was reported (guarded by the session's mu_)
    WriteQueue out;                   // control messages and tunnel voice for the writer
  };
  using ConnPtr = std::shared_ptr<Connection>;
  using Payload = std::span<const std::uint8_t>;

  bool debug() const { return voiceDebug_.load(std::memory_order_relaxed); }
  void spawn(const ConnPtr& c, std::function<void()> body);
  void joinFinished();

  // Fires the current connection's cancellation and closes its sockets; the
  // state is left to the caller.
  void endConnectionLocked();
  void disconnectLocked();
  void disconnectIf(const ConnPtr& c);
  // State 4 with `err`; the first end of `c` is reported as `end` as well.
  void setError(const ConnPtr& c, const Error& err, ConnectionEnd end);
  // Ends `c` (while current) in state 0, reporting `end`: a kick or a ban.
  void endWith(const ConnPtr& c, const ConnectionEnd& end);
  // The end of `c` as not yet reported: true once, marking it reported.
  bool firstEndLocked(const ConnPtr& c);
  // Writes `m` on `t` at once, for the frames that go out before the writer
  // has anything to write (Version, Authenticate).
  Error sendOn(Transport& t, mumble::protocol::MessageType type,
               const mumble::protocol::messages::Message& m);
  // Queues `m` for the writer of `c`: ErrConnClosed once `c` has ended,
  // ErrControlQueueFull while too many wait.
  Error queueControl(Connection& c, mumble::protocol::MessageType type, const mumble::protocol::messages::Message& m);
  // Sends `us` for the client's own session, in state 3 only.
  Error sendOwnUserState(mumble::protocol::messages::UserState us);
  // Writes the queued frames of `c` until the connection ends.
  void writeLoop(const ConnPtr& c);

  void readLoop(const ConnPtr& c);
  Error dispatch(const ConnPtr& c, mumble::protocol::MessageType type, Payload payload);
  Error handleVersion(const ConnPtr& c, Payload payload);
  Error handleReject(const ConnPtr& c, Payload payload);
  Error handleServerSync(const ConnPtr& c, Payload payload);
  Error handleChannelState(const ConnPtr& c, Payload payload);
  Error handleChannelRemove(const ConnPtr& c, Payload payload);
  Error handleUserState(const ConnPtr& c, Payload payload);
  Error handleUserRemove(const ConnPtr& c, Payload payload);
  Error handleTextMessage(Payload payload);
  Error handlePhotoShared(Payload payload);
  Error handlePermissionDenied(Payload payload);
  Error handleServerConfig(Payload payload);
  void startKeepalive(const ConnPtr& c);
  // Sleeps until *next; false once c is cancelled. Otherwise moves *next on
  // by `period`, dropping ticks missed while busy rather than sending a burst.
  static bool waitTick(const Connection& c, Clock::time_point* next, Clock::duration period);
  // A table of `c` changed (under mu_, the flags say which): reported at
  // once or at the end of the burst window once `c` is synced; before
  // that, by the ServerSync.
  void tablesChanged(const ConnPtr& c);
  // Reports the changed tables while `c` is the synced current connection
  // (`c` null: whichever is current).
  void flushTables(const ConnPtr& c);
  // The flusher thread: runs flushTables when a burst window ends.
  void flushLoop();

  // Voice transport (voice.cc).
  Error handleCryptSetup(const ConnPtr& c, Payload payload);
  Error handleUDPTunnel(Payload payload);
  void sendCryptSetupReply(const ConnPtr& c, mumble::crypto::CryptState& crypt);
  void startUDP(const ConnPtr& c);
  void udpReadLoop(const ConnPtr& c, std::shared_ptr<UdpSocket> sock, NetAddr remote);
  void udpPingLoop(const ConnPtr& c);
  void sendUDPPing(const ConnPtr& c);
  void reportTunnelDrops(std::uint64_t dropped);
  // Sends one frame, marked as the burst's last when `last`.
  Error sendVoiceFrame(std::span<const std::uint8_t> opus, bool last);
  // Encrypts `packet` and sends it to `to` as one datagram.
  Error sendDatagram(UdpSocket& sock, const NetAddr& to, mumble::crypto::CryptState& crypt,
                     Payload packet);

  ClientCallbacks* const callbacks_;
  const Logger log_;
  const Dialer dial_;
  const Timing timing_;
  std::atomic<bool> voiceDebug_{false};

  std::shared_mutex mu_;
  ConnPtr current_;                  // the connection the session is on, or was on last
  std::shared_ptr<Transport> conn_;  // the last dialed control connection (closed after Disconnect)
  std::shared_ptr<mumble::crypto::CryptState> crypt_;
  std::uint32_t sessionID_ = 0;
  std::string username_;
  std::string password_;  // only ever written into Authenticate
  std::string clientCertFile_;  // handed to every dial
  Tables tables_;
  int state_ = StateDisconnected;
  std::shared_ptr<UdpSocket> udpConn_;
  NetAddr udpAddr_;
  std::optional<NetAddr> remoteUDPAddr_;
  Clock::time_point udpConfirmedAt_{};  // the zero time until the first echo
  std::int64_t voiceSeq_ = 0;
  std::uint8_t talkTarget_ = 0;
  std::uint32_t messageLength_ = 0;  // the server's text limit; 0 while it states none
  bool selfMute_ = false;            // the self-mute last sent on this connection, restored on undeafen
  bool channelsDirty_ = false;       // changed since last reported
  bool usersDirty_ = false;

  std::mutex connWriteMu_;
  std::mutex cryptMu_;

  // Table reports: flushMu_ is held around one report (taken before mu_,
  // never under it), so reports never overtake each other; timerMu_ guards
  // the window's end, on which the flusher waits.
  std::mutex flushMu_;
  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::optional<Clock::time_point> flushDue_;
  bool flusherStop_ = false;
  std::thread flusher_;

  std::mutex threadsMu_;
  std::vector<std::pair<ConnPtr, std::thread>> threads_;
};

}  // namespace mumblelib::internal
