/*
 * Turns newline-delimited JSON request lines into calls on a MumbleClient, and turns the client's
 * callbacks into JSON event lines on the same output. Serve pulls lines from a LineReader and
 * passes each one to HandleLine. HandleLine decodes it with DecodeRequest, and run dispatches on
 * the exact command name to one client call. When the command has a reply, writeResponse encodes
 * it. stdoutCallbacks builds a pushEvent for each callback and hands it to send. Replies and
 * events share one LineWriter and one mutex, and both encode their line before locking, so the
 * lock covers only the write. Run creates the mutex, writer and callbacks before the client so
 * that all three outlive it.
 */
#include "client/desktopbridge/bridge/bridge.h"

#include <memory>
#include <utility>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/common/jsonstring/jsonstring.h"
#include "client/desktopbridge/bridge/line_reader.h"
#include "client/desktopbridge/bridge/request.h"

namespace desktopbridge::bridge {
namespace {

// ok is the negation of the error's truth value, so a default-constructed Error gives ok true. The
// disconnect, talk-target and voice-debug branches rely on that.
response okOrError(std::int64_t id, const mumble::Error& err) {
  response r;
  r.ID = id;
  r.OK = !err;
  r.Error = std::string(err.text());
  return r;
}

// Always ok, and used by the query commands whose result is a string. For example, get_state with
// state 4 carries data "4".
response okWithData(std::int64_t id, std::string data) {
  response r;
  r.ID = id;
  r.OK = true;
  r.Data = std::move(data);
  return r;
}

// Runs one decoded request; the reply, when the command has one, is left in
// `*reply` and true returned.
bool run(request& req, mumblelib::MumbleClient& client, response* reply) {
  // Every comparison below is an exact byte match, so "Get_State" falls through to the
  // unknown-command branch.
  const std::string_view cmd = req.Cmd;
  if (cmd == "connect") {
    // The pin is checked before any client call. A malformed pin therefore neither sets the
    // certificate file nor starts a connect, and the reply is kBadTrustSha256's text.
    if (req.TrustSha256 && !mumblelib::IsSha256Fingerprint(*req.TrustSha256)) {
      *reply = okOrError(req.ID, mumble::Error::New(std::string(kBadTrustSha256)));
      return true;
    }
    // Set before either connect path so that this attempt uses it. It stays set even when the
    // connect fails.
    client.SetClientCertificateFile(std::move(req.ClientCertFile));
    // A present pin picks ConnectTrusting. A pin given as JSON null decodes as absent and takes
    // plain Connect.
    mumble::Error err = req.TrustSha256
                            ? client.ConnectTrusting(req.Host, req.Port, std::move(req.Username),
                                                     std::move(req.Password), std::move(*req.TrustSha256))
                            : client.Connect(req.Host, req.Port, std::move(req.Username), std::move(req.Password));
    // The talk target is reset to 0 only after a successful connect; a failed connect leaves it
    // untouched.
    if (!err) client.SetVoiceTarget(0);
    *reply = okOrError(req.ID, err);
  } else if (cmd == "disconnect") {
    // Disconnect returns nothing, so this reply is always ok.
    client.Disconnect();
    *reply = okOrError(req.ID, {});
  } else if (cmd == "self_mute") {
    *reply = okOrError(req.ID, client.SendSelfMute(req.Mute));
  } else if (cmd == "self_deaf") {
    *reply = okOrError(req.ID, client.SendSelfDeaf(req.Deaf));
  } else if (cmd == "send_text") {
    *reply = okOrError(req.ID, client.SendTextMessage(req.Message));
  } else if (cmd == "join_channel") {
    // an id outside 32 bits names no channel the server can have
    const bool fits = req.ChannelID >= 0 && req.ChannelID <= static_cast<std::int64_t>(UINT32_MAX);
    *reply = okOrError(
        req.ID, fits ? client.JoinChannel(static_cast<std::uint32_t>(req.ChannelID)) : mumblelib::ErrUnknownChannel);
  } else if (cmd == "register_self") {
    *reply = okOrError(req.ID, client.RegisterSelf());
  } else if (cmd == "get_state") {
    *reply = okWithData(req.ID, std::to_string(client.GetConnectionState()));
  } else if (cmd == "get_users") {
    *reply = okWithData(req.ID, client.GetUsersJSON());
  } else if (cmd == "get_channels") {
    *reply = okWithData(req.ID, client.GetChannelsJSON());
  } else if (cmd == "set_talk_target") {
    // Keeps the low byte of the 64-bit value. For example, 286 & 0xFF is 30, and -1 in two's
    // complement gives 255.
    client.SetVoiceTarget(static_cast<std::uint8_t>(req.Target & 0xFF));
    *reply = okOrError(req.ID, {});
  } else if (cmd == "set_voice_debug") {
    // Has no error to report, so the reply is always ok.
    client.SetVoiceDebug(req.Enabled);
    *reply = okOrError(req.ID, {});
  } else if (cmd == "send_voice") {
    // Holds the decoded Opus bytes. The client sees them as a span for the length of the call
    // only.
    std::vector<std::uint8_t> frame;
    // A frame that fails to decode is dropped with no reply, and the client is never called.
    if (!kivo::base64::Decode(req.OpusB64, &frame)) return false;
    (void)(req.Last ? client.SendLastVoiceFrame(frame) : client.SendVoiceFrame(frame));
    // The frame call's error is discarded and no reply is written, even when the request carried
    // an id.
    return false;
  } else if (cmd == "advance_voice_sequence") {
    // Like send_voice, this command writes nothing.
    client.AdvanceVoiceSequence();
    return false;
  } else {
    *reply = okOrError(req.ID, mumble::Error::New("unknown command: " + req.Cmd));
  }
  // Every branch that reaches here, unknown commands included, has filled `*reply`.
  return true;
}

}  // namespace

// Takes the event by value and moves it in. The JSON is encoded before the lock is taken, so only
// WriteLine runs under `outMu`.
void stdoutCallbacks::send(pushEvent event) {
  event.Type = "event";
  const std::string line = EncodeEvent(event);
  std::lock_guard lock(outMu);
  out.WriteLine(line);
}

void stdoutCallbacks::OnChannelsUpdate(const std::string& channels_json) {
  pushEvent e;
  e.Event = "channels_update";
  e.Data = channels_json;
  send(std::move(e));
}

void stdoutCallbacks::OnError(const mumble::Error& err) {
  pushEvent e;
  e.Event = "error";
  e.Message = std::string(err.text());
  send(std::move(e));
}

// A value of 0 comes out with no maxBandwidth member, which the event list reads as no limit.
void stdoutCallbacks::OnMaxBandwidth(std::uint32_t max_bandwidth) {
  pushEvent e;
  e.Event = "max_bandwidth";
  e.MaxBandwidth = max_bandwidth;
  send(std::move(e));
}

void stdoutCallbacks::OnPhotoShared(const std::string& id, std::int64_t sender_session,
                                    const std::string& sender_name, const std::string& url) {
  pushEvent e;
  e.Event = "photo_shared";
  e.PhotoID = id;
  e.Session = sender_session;
  e.SenderName = sender_name;
  e.URL = url;
  send(std::move(e));
}

// State 0 is written as an event with no state member at all.
void stdoutCallbacks::OnStateChange(int state) {
  pushEvent e;
  e.Event = "state_change";
  e.State = state;
  send(std::move(e));
}

// Reported as a state_change to StateConnected carrying the session, not as a separate event name.
void stdoutCallbacks::OnConnected(std::uint32_t own_session) {
  pushEvent e;
  e.Event = "state_change";
  e.State = mumblelib::StateConnected;
  e.Session = own_session;
  send(std::move(e));
}

// Same shape as OnConnected, plus the welcome text as message. An empty text adds no member.
void stdoutCallbacks::OnSynced(std::uint32_t own_session, const std::string& welcome_text) {
  pushEvent e;
  e.Event = "state_change";
  e.State = mumblelib::StateConnected;
  e.Session = own_session;
  e.Message = welcome_text;
  send(std::move(e));
}

// Every field of `end` is copied. False, zero and empty fields then come out as absent members.
void stdoutCallbacks::OnConnectionEnded(const mumblelib::ConnectionEnd& end) {
  pushEvent e;
  e.Event = "connection_ended";
  e.Reason = end.reason;
  e.Message = end.message;
  e.SenderName = end.sender_name;
  e.RejectType = end.reject_type;
  e.Ban = end.ban;
  send(std::move(e));
}

void stdoutCallbacks::OnPermissionDenied(const std::string& message) {
  pushEvent e;
  e.Event = "permission_denied";
  e.Message = message;
  send(std::move(e));
}

void stdoutCallbacks::OnTextMessage(std::int64_t actor_session, const std::string& message,
                                    bool is_private) {
  pushEvent e;
  e.Event = "text_message";
  e.Session = actor_session;
  e.Message = message;
  e.IsPrivate = is_private;
  send(std::move(e));
}

void stdoutCallbacks::OnUsersUpdate(const std::string& users_json) {
  pushEvent e;
  e.Event = "users_update";
  e.Data = users_json;
  send(std::move(e));
}

void stdoutCallbacks::OnUntrustedCertificate(const mumblelib::UntrustedCertificate& cert) {
  pushEvent e;
  e.Event = "untrusted_certificate";
  e.Sha256 = cert.sha256;
  e.Message = cert.reason;
  e.Pinned = cert.pinned;
  // A JSON object text, as "data" is for the lists.
  std::string data = "{\"subject\":";
  // Each certificate field goes through jsonstring::Append, which quotes and escapes it, so quotes
  // and angle brackets in a subject cannot break the object text.
  kivo::jsonstring::Append(&data, cert.subject);
  data += ",\"issuer\":";
  kivo::jsonstring::Append(&data, cert.issuer);
  data += ",\"notBefore\":";
  kivo::jsonstring::Append(&data, cert.not_before);
  data += ",\"notAfter\":";
  kivo::jsonstring::Append(&data, cert.not_after);
  data += "}";
  e.Data = std::move(data);
  e.Host = cert.host;
  e.Port = cert.port;
  send(std::move(e));
}

// Plain frame; "last" stays false and is left out of the line.
void stdoutCallbacks::OnVoicePacket(std::uint32_t session, std::int64_t sequence,
                                    std::span<const std::uint8_t> payload) {
  sendVoice(session, sequence, payload, false);
}

// The frame that ends a burst, written with "last":true.
void stdoutCallbacks::OnLastVoicePacket(std::uint32_t session, std::int64_t sequence,
                                        std::span<const std::uint8_t> payload) {
  sendVoice(session, sequence, payload, true);
}

void stdoutCallbacks::sendVoice(std::uint32_t session, std::int64_t sequence, std::span<const std::uint8_t> payload,
                                bool last) {
  pushEvent e;
  e.Event = "voice_packet";
  e.Session = session;
  e.Sequence = sequence;
  // An empty payload gives empty base64, so the event has no data member.
  e.Data = kivo::base64::Encode(payload);
  e.Last = last;
  send(std::move(e));
}

// Same pattern as send: encoding happens outside the lock, and only the write is serialized.
void writeResponse(const LineWriter& out, std::mutex& outMu, response reply) {
  reply.Type = "response";
  const std::string line = EncodeResponse(reply);
  std::lock_guard lock(outMu);
  out.WriteLine(line);
}

void HandleLine(std::string_view line, mumblelib::MumbleClient& client, const LineWriter& out,
                std::mutex& outMu) {
  request req;
  // A line that fails to decode gets no reply and causes no client call.
  if (!DecodeRequest(line, &req)) return;
  response reply;
  // The reply is written only after run returns, so events the client emits synchronously during
  // the call reach the output before it.
  if (run(req, client, &reply)) writeResponse(out, outMu, std::move(reply));
}

// Handles lines strictly one after another on the calling thread. A slow client call delays every
// later request.
void Serve(int in_fd, mumblelib::MumbleClient& client, const LineWriter& out, std::mutex& outMu) {
  LineReader reader(in_fd);
  std::string_view line;
  while (reader.Next(&line)) {
    // Only truly empty lines are skipped here; a line of spaces reaches HandleLine and is dropped
    // there when it fails to decode.
    if (!line.empty()) HandleLine(line, client, out, outMu);
  }
  // Runs however the loop ended: end of input, read error or over-long line.
  client.Disconnect();
}

// `outMu`, `out` and `callbacks` are declared first so they are destroyed last, after the client's
// threads have finished.
int Run(int in_fd, int out_fd) {
  std::mutex outMu;
  const LineWriter out(out_fd);
  stdoutCallbacks callbacks(out, outMu);
  {
    // The client goes before the callbacks: its destructor waits for the
    // threads that may still call them.
    const std::unique_ptr<mumblelib::MumbleClient> client =
        mumblelib::MumbleClient::NewClient(&callbacks);
    // Blocks until the input ends. The client is destroyed when this block closes.
    Serve(in_fd, *client, out, outMu);
  }
  // Always returns 0; nothing in Serve reports a failure.
  return 0;
}

}  // namespace desktopbridge::bridge
