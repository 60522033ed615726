// kivo-bridge's front: request lines in, one client call per request, reply
// and event lines out. Every output line, reply or event, is written whole
// under one mutex, so lines from the client's threads never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "client/desktopbridge/bridge/output.h"
#include "client/mumblelib/client.h"
#include "server/pkg/mumble/error/error.h"

namespace desktopbridge::bridge {

// The client's callbacks as event lines, one line per call: "state_change"
// (state), "channels_update" and "users_update" (data), "voice_packet"
// (session, sequence, data = the payload in base64, last = true on the packet
// that ends the talker's burst), "photo_shared" (photoId,
// session, senderName, url), "text_message" (session, message, isPrivate),
// "error" (message), "max_bandwidth" (maxBandwidth, absent when the server
// states no limit), "permission_denied" (message), "untrusted_certificate"
// (sha256, message = the reason, pinned, data = a JSON object text of the
// certificate's "subject", "issuer", "notBefore" and "notAfter", host and
// port of its connect), "connection_ended" (reason, message, senderName,
// rejectType, ban). Reaching Connected is "state_change" with state 3, the
// client's own "session" and the welcome text as "message" beside it. Safe
// to call from any thread.
class stdoutCallbacks final : public mumblelib::ClientCallbacks {
 public:
  // `out` and `outMu` must outlive the callbacks.
  stdoutCallbacks(const LineWriter& out, std::mutex& outMu) : out(out), outMu(outMu) {}

  void OnChannelsUpdate(const std::string& channels_json) override;
  void OnError(const mumble::Error& err) override;
  void OnMaxBandwidth(std::uint32_t max_bandwidth) override;
  void OnPhotoShared(const std::string& id, std::int64_t sender_session,
                     const std::string& sender_name, const std::string& url) override;
  void OnStateChange(int state) override;
  void OnTextMessage(std::int64_t actor_session, const std::string& message,
                     bool is_private) override;
  void OnUsersUpdate(const std::string& users_json) override;
  void OnUntrustedCertificate(const mumblelib::UntrustedCertificate& cert) override;
  void OnVoicePacket(std::uint32_t session, std::int64_t sequence,
                     std::span<const std::uint8_t> payload) override;
  void OnLastVoicePacket(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> payload) override;
  void OnConnected(std::uint32_t own_session) override;
  void OnSynced(std::uint32_t own_session, const std::string& welcome_text) override;
  void OnConnectionEnded(const mumblelib::ConnectionEnd& end) override;
  void OnPermissionDenied(const std::string& message) override;

 private:
  // Sets "type" to "event" and writes the line under `outMu`.
  void send(pushEvent event);
  // "voice_packet", with "last" when the packet ends its burst.
  void sendVoice(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> payload, bool last);

  const LineWriter& out;
  std::mutex& outMu;
};

// Sets "type" to "response" and writes the reply line under `outMu`.
void writeResponse(const LineWriter& out, std::mutex& outMu, response reply);

// Decodes one line and runs its command on `client`, writing the reply, if
// the command has one, after the call returns (so events the call causes
// come first). A line that does not decode is dropped without a trace.
// "join_channel" answers ErrUnknownChannel's text for a "channel_id"
// outside 0 to 2^32-1 without calling the client.
// "send_voice" and "advance_voice_sequence" never write; an unknown "cmd",
// compared exactly, gets ok false and "unknown command: " + the cmd. A
// "connect" with "trust_sha256" connects trusting that fingerprint, and one
// whose "trust_sha256" is not 64 lowercase hex digits is refused with
// kBadTrustSha256 without connecting.
inline constexpr std::string_view kBadTrustSha256 =
    "connect: trust_sha256 must be the SHA-256 of the certificate as 64 lowercase hex digits";
void HandleLine(std::string_view line, mumblelib::MumbleClient& client, const LineWriter& out,
                std::mutex& outMu);

// Reads lines from `in_fd` and handles them one at a time, skipping empty
// ones, until the end of input, a read error or an over-long line; then
// calls `client.Disconnect()`.
void Serve(int in_fd, mumblelib::MumbleClient& client, const LineWriter& out, std::mutex& outMu);

// The whole program on the given descriptors: makes the output mutex, the
// writer, the callbacks and one MumbleClient, serves, and returns the exit
// status, 0, once the final Disconnect is done and the client has ended.
int Run(int in_fd, int out_fd);

}  // namespace desktopbridge::bridge
