// MumbleClient: kivo-bridge's one connection to a Mumble server (TLS control
// channel, UDP or tunnelled voice, the server's channel and user tables). It
// reports everything that happens through ClientCallbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/pkg/mumble/error/error.h"

namespace mumblelib {

using mumble::Error;

// ConnectionState values, as reported by OnStateChange and GetConnectionState.
enum ConnectionState : int {
  StateDisconnected = 0,
  StateConnecting = 1,
  StateAuthenticating = 2,
  StateConnected = 3,
  StateError = 4,
};

// The server refused the join for want of the right server password.
inline const Error ErrWrongServerPassword = Error::New("WRONG_SERVER_PASSWORD");

// Why a text message was not sent, or a channel not joined: outside state
// 3, and for a channel the server has not described.
inline const Error ErrNotConnected = Error::New("mumblelib: not connected");
inline const Error ErrUnknownChannel = Error::New("mumblelib: unknown channel");
inline const Error ErrEmptyMessage = Error::New("empty message");
inline const Error ErrMessageTooLong = Error::New("message too long for this server");

// A server certificate the handshake refused, as the server presented it.
struct UntrustedCertificate {
  std::string sha256;   // SHA-256 of the leaf's DER bytes: 64 lowercase hex digits
  std::string reason;   // why the system's verification refused it ("self-signed certificate")
  bool pinned = false;  // a fingerprint to trust was given, and the leaf is not the one it names
  // The leaf's names and validity, as readable text.
  std::string subject;
  std::string issuer;
  std::string not_before;
  std::string not_after;
  // The host and port of the connect it belongs to, as given to it.
  std::string host;
  std::int64_t port = 0;
};

// Why a connection (or a connect attempt) ended; reported once per
// connection, just before the state change to 0 or 4 that ends it.
struct ConnectionEnd {
  // "user" (Disconnect), "closed" (the server ended the stream), "network"
  // (a dial, read or write error), "timeout" (the server silent past the
  // read limit), "rejected" (a Reject), "kicked" or "banned" (a UserRemove
  // of the own session).
  std::string reason;
  std::string message;            // the Reject's or UserRemove's reason, or the error's text
  std::string sender_name;        // who kicked or banned, from the user table; empty when unknown
  std::uint32_t reject_type = 0;  // the Reject's type
  bool ban = false;               // the UserRemove was a ban
};

// True when `text` is a certificate fingerprint as Connect takes it: exactly
// 64 lowercase hexadecimal digits.
bool IsSha256Fingerprint(std::string_view text);

// How the client reports. Each call is made synchronously on the thread that
// causes it: the caller's own thread inside Connect and Disconnect, otherwise
// one of the client's threads. OnStateChange(0) from Disconnect is made with
// the client's lock held, so an implementation must not call back into the
// client from it.
class ClientCallbacks {
 public:
  virtual ~ClientCallbacks() = default;
  // The whole table after changes. Changes before ServerSync are reported
  // once, just after it; later ones at most once per table per burst window
  // (see Timing in the session), always ending with the table as it then is.
  virtual void OnChannelsUpdate(const std::string& channels_json) = 0;
  virtual void OnError(const Error& err) = 0;
  // The per-user voice limit (bit/s) that the server states, and drops the
  // voice beyond: ServerSync's MaxBandwidth on every connection (0 when it
  // states none), and a later ServerConfig's when it holds one (not 0).
  virtual void OnMaxBandwidth(std::uint32_t max_bandwidth) = 0;
  virtual void OnPhotoShared(const std::string& id, std::int64_t sender_session,
                             const std::string& sender_name, const std::string& url) = 0;
  virtual void OnStateChange(int state) = 0;
  virtual void OnTextMessage(std::int64_t actor_session, const std::string& message,
                             bool is_private) = 0;
  virtual void OnUsersUpdate(const std::string& users_json) = 0;
  // `payload` is valid only during the call.
  virtual void OnVoicePacket(std::uint32_t session, std::int64_t sequence,
                             std::span<const std::uint8_t> payload) = 0;
  // The same for a packet that ends the talker's burst (its length carries
  // the end-of-transmission bit). By default it is OnVoicePacket.
  virtual void OnLastVoicePacket(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> payload) {
    OnVoicePacket(session, sequence, payload);
  }
  // The report of reaching state 3 (made in place of OnStateChange(3)), with
  // the session number the server gave the client in its ServerSync. By
  // default it is OnStateChange(StateConnected).
  virtual void OnConnected(std::uint32_t own_session) {
    (void)own_session;
    OnStateChange(StateConnected);
  }
  // The report of reaching state 3 with the ServerSync's welcome text as
  // the server sent it (empty when it sent none). By default it is
  // OnConnected(own_session).
  virtual void OnSynced(std::uint32_t own_session, const std::string& welcome_text) {
    (void)welcome_text;
    OnConnected(own_session);
  }
  // Why the connection ended (see ConnectionEnd); made once per connection,
  // just before the OnStateChange to 0 or 4 that ends it. Like that one it
  // may be made with the client's lock held.
  virtual void OnConnectionEnded(const ConnectionEnd& end) { (void)end; }
  // The server refused a request: its PermissionDenied's reason, or a
  // sentence made from the deny type when the reason is empty.
  virtual void OnPermissionDenied(const std::string& message) { (void)message; }
  // The certificate a failed connect refused; made just before Connect
  // returns that failure (after its error and state 4).
  virtual void OnUntrustedCertificate(const UntrustedCertificate& cert) { (void)cert; }
};

// The client's operations; NewClient makes the one implementation, and tests
// of the front put a fake in its place.
class MumbleClient {
 public:
  // A client in state 0 with empty tables, voice debugging off, talk target
  // 0 and voice sequence 0. `callbacks` must outlive the client.
  static std::unique_ptr<MumbleClient> NewClient(ClientCallbacks* callbacks);

  MumbleClient(const MumbleClient&) = delete;
  MumbleClient& operator=(const MumbleClient&) = delete;
  // The client's own destructor disconnects and waits for the connection's
  // threads to end.
  virtual ~MumbleClient() = default;

  // Dials host:port (a host holding a colon is bracketed), verifies the
  // server's certificate against the system's roots and the host name, and
  // sends Version. Returns once that is done or failed; a failure has already
  // been reported (state 1, the error, state 4). In states 1 to 3 it does
  // nothing and succeeds.
  virtual Error Connect(std::string_view host, std::int64_t port, std::string username,
                        std::string password) = 0;
  // Connect that also trusts the server whose leaf certificate hashes to
  // `trust_sha256` (IsSha256Fingerprint form), whatever its chain and names.
  // A certificate that is neither system-trusted for the host nor that one
  // ends the connection right after the handshake, before anything is
  // written on it, and is reported by OnUntrustedCertificate. An empty
  // `trust_sha256` trusts nothing more than Connect does.
  virtual Error ConnectTrusting(std::string_view host, std::int64_t port, std::string username, std::string password,
                                std::string trust_sha256) = 0;
  // Closes the connection and reports state 0; nothing in state 0.
  virtual void Disconnect() = 0;

  // Announce the client's own self-mute or self-deafen flag (state 3 only;
  // otherwise nothing is sent and the call succeeds). Deafening also
  // self-mutes, and undeafening restores the self-mute last announced by
  // SendSelfMute on this connection (false at connect): both flags go in
  // one UserState.
  virtual Error SendSelfMute(bool mute) = 0;
  virtual Error SendSelfDeaf(bool deaf) = 0;
  // Queues a TextMessage carrying `message` (HTML, sent as given) to the
  // channel the server has the client's own user in (the root while the
  // user table lacks it). Fails with ErrNotConnected outside
  // state 3, ErrEmptyMessage for an empty text, and ErrMessageTooLong when
  // the text is longer than the MessageLength of the server's ServerConfig
  // (when it stated one), counted in UTF-16 code units, the longest count a
  // server may apply; nothing is sent then.
  virtual Error SendTextMessage(std::string_view message) = 0;

  // Asks the server to move the client's own session into `channel_id`
  // (queued like SendSelfMute). ErrNotConnected outside state 3 and
  // ErrUnknownChannel for a channel not in the table; neither sends.
  virtual Error JoinChannel(std::uint32_t channel_id) = 0;

  virtual int GetConnectionState() = 0;
  virtual void SetVoiceDebug(bool enabled) = 0;

  // The whole channel or user table as compact JSON array text. Both
  // tables start empty at every connect.
  virtual std::string GetChannelsJSON() = 0;
  virtual std::string GetUsersJSON() = 0;

  // Talk target written into every later outgoing voice packet.
  virtual void SetVoiceTarget(std::uint8_t target) = 0;
  // Sends one Opus frame by UDP or through the TLS tunnel (state 3 only;
  // otherwise it is dropped and the call succeeds).
  virtual Error SendVoiceFrame(std::span<const std::uint8_t> opus) = 0;
  // The same for the last frame of a burst: its packet carries the
  // end-of-transmission flag, so listeners end the stream at once.
  virtual Error SendLastVoiceFrame(std::span<const std::uint8_t> opus) = 0;
  // Skips one outgoing voice sequence number.
  virtual void AdvanceVoiceSequence() = 0;

  // The PEM file (certificate and private key) that every later Connect
  // presents as the client's own certificate; empty presents none. The file
  // is read at each dial, so a replaced identity is used from the next
  // connect on; a file that does not load fails that connect's dial.
  virtual void SetClientCertificateFile(std::string path) { (void)path; }
  // Asks the server to register the client's own user under its current
  // name and certificate (a UserState for the own session with UserID 0).
  // The server answers with a UserState carrying the new UserID, or with a
  // PermissionDenied. ErrNotConnected outside state 3; queued like
  // SendSelfMute.
  virtual Error RegisterSelf() { return ErrNotConnected; }

 protected:
  MumbleClient() = default;
};

}  // namespace mumblelib
