// The voice transport of the session: the cipher set-up, the UDP socket with
// its ping and receive loops, tunnelled voice, and sending voice frames.
#include "client/mumblelib/internal/session.h"
#include "client/mumblelib/internal/voicepacket.h"
#include "server/pkg/mumble/audio/audio.h"
#include "server/pkg/mumble/protocol/messages/crypt_setup.h"

namespace mumblelib::internal {

namespace msg = mumble::protocol::messages;
namespace proto = mumble::protocol;
namespace crypto = mumble::crypto;

namespace {

// Hands a received packet to the callbacks, marked when it ends its burst.
void deliverVoice(ClientCallbacks& callbacks, const VoicePacket& p) {
  if (p.last) {
    callbacks.OnLastVoicePacket(p.session, p.sequence, p.payload);
  } else {
    callbacks.OnVoicePacket(p.session, p.sequence, p.payload);
  }
}

}  // namespace

Error Session::handleCryptSetup(const ConnPtr& c, Payload payload) {
  msg::CryptSetup m;
  if (Error err = m.Unmarshal(payload)) return err;
  std::span<const std::uint8_t> key;
  if (m.Key) key = *m.Key;
  std::shared_ptr<crypto::CryptState> crypt;
  {
    std::shared_lock lock(mu_);
    if (current_ != c) return Error();
    crypt = crypt_;
  }
  if (crypt == nullptr) {
    crypto::Mode mode = key.size() == crypto::kSecureKeySize ? crypto::ModeSecure
                        : key.empty()                        ? crypto::ModeLite
                                                             : crypto::ModeLegacy;
    crypt = std::make_shared<crypto::CryptState>(mode);
    {
      std::unique_lock lock(mu_);
      if (current_ != c) return Error();
      crypt_ = crypt;
    }
    Error err;
    {
      std::lock_guard<std::mutex> lock(cryptMu_);
      err = crypt->SetKey(key, m.ClientNonce, m.ServerNonce);
    }
    // A state whose key failed stays in place: later CryptSetups only move
    // nonces, and nothing can be encrypted or decrypted with it.
    if (err) return err;
    if (!m.ServerNonce.empty() || (key.empty() && m.ClientNonce.empty())) {
      sendCryptSetupReply(c, *crypt);
    }
    return Error();
  }
  if (!m.ClientNonce.empty()) {
    // The server's resynchronisation of our decrypt nonce (legacy only; the
    // other modes ignore it). A later Key or ServerNonce changes nothing.
    Error err;
    {
      std::lock_guard<std::mutex> lock(cryptMu_);
      err = crypt->SetDecNonce(m.ClientNonce);
    }
    if (err) return err;
  }
  if (key.empty() && m.ClientNonce.empty() && m.ServerNonce.empty()) {
    sendCryptSetupReply(c, *crypt);
  }
  return Error();
}

void Session::sendCryptSetupReply(const ConnPtr& c, crypto::CryptState& crypt) {
  msg::CryptSetup reply;
  {
    std::lock_guard<std::mutex> lock(cryptMu_);
    reply.ServerNonce = crypt.EncNonce();
  }
  // Only the legacy mode has an encrypt nonce to give.
  if (reply.ServerNonce.empty()) return;
  // The writer reports a write that fails later.
  if (Error err = queueControl(*c, proto::MessageCryptSetup, reply)) {
    log_.Warn("[MUMBLELIB] CryptSetup reply failed", {Err("err", err)});
  }
}

Error Session::handleUDPTunnel(Payload payload) {
  VoicePacket p;
  if (parseIncomingVoicePacket(payload, &p)) deliverVoice(*callbacks_, p);
  return Error();
}

void Session::startUDP(const ConnPtr& c) {
  // The local address is fixed ("[::]:0", every local address on a port the
  // system chooses), so there is nothing to resolve that could fail.
  std::shared_ptr<UdpSocket> sock;
  if (Error err = UdpSocket::Listen(c->cancel, &sock)) {
    if (debug()) log_.Warn("[MUMBLELIB] UDP listen error", {Err("err", err)});
    return;
  }
  NetAddr remote;
  if (Error err = c->conn->PeerAddress(&remote)) {
    if (debug()) log_.Warn("[MUMBLELIB] UDP remote-addr resolve error", {Err("err", err)});
    return;  // the socket closes with its last owner
  }
  {
    std::unique_lock lock(mu_);
    if (current_ != c || c->cancel->Fired()) return;
    udpConn_ = sock;
    udpAddr_ = sock->LocalAddr();
    remoteUDPAddr_ = remote;
  }
  if (debug()) {
    log_.Info("[MUMBLELIB] UDP listening",
              {Text("addr", sock->LocalAddr().String()), Text("server", remote.String())});
  }
  spawn(c, [this, c, sock, remote] { udpReadLoop(c, sock, remote); });
  spawn(c, [this, c] { udpPingLoop(c); });
}

void Session::udpReadLoop(const ConnPtr& c, std::shared_ptr<UdpSocket> sock, NetAddr remote) {
  // Both buffers live as long as the loop: no allocation per datagram.
  std::vector<std::uint8_t> buf(kUDPBufferSize);
  std::vector<std::uint8_t> plain(kUDPBufferSize);
  for (;;) {
    std::size_t n = 0;
    NetAddr from;
    if (Error err = sock->RecvFrom(buf, &n, &from)) {
      if (!c->cancel->Fired() && debug()) log_.Warn("[MUMBLELIB] UDP read error", {Err("err", err)});
      return;
    }
    if (!(from == remote)) continue;  // not the server
    std::shared_ptr<crypto::CryptState> crypt;
    {
      std::shared_lock lock(mu_);
      if (current_ != c) return;
      crypt = crypt_;
    }
    std::span<const std::uint8_t> text(buf.data(), n);
    if (crypt != nullptr) {
      Error err;
      std::size_t overhead;
      {
        std::lock_guard<std::mutex> lock(cryptMu_);
        overhead = crypt->Overhead();
        err = crypt->Decrypt(plain, text);
      }
      if (err) {
        if (debug()) log_.Warn("[MUMBLELIB] UDP decrypt failed", {Err("err", err)});
        continue;
      }
      text = std::span<const std::uint8_t>(plain.data(), n - overhead);
    }
    if (debug()) {
      log_.Info("[MUMBLELIB] UDP packet",
                {Text("from", from.String()), Num("len", static_cast<std::int64_t>(text.size()))});
    }
    if (text.empty()) continue;
    if ((text[0] >> 5) == 1) {  // the echo of our ping
      std::unique_lock lock(mu_);
      udpConfirmedAt_ = Clock::now();
      continue;
    }
    VoicePacket p;
    if (parseIncomingVoicePacket(text, &p)) deliverVoice(*callbacks_, p);
  }
}

void Session::udpPingLoop(const ConnPtr& c) {
  Clock::time_point next = Clock::now() + timing_.udpPing;
  while (waitTick(*c, &next, timing_.udpPing)) sendUDPPing(c);
}

void Session::sendUDPPing(const ConnPtr& c) {
  std::shared_ptr<UdpSocket> sock;
  std::optional<NetAddr> remote;
  std::shared_ptr<crypto::CryptState> crypt;
  {
    std::shared_lock lock(mu_);
    if (current_ != c) return;
    sock = udpConn_;
    remote = remoteUDPAddr_;
    crypt = crypt_;
  }
  if (sock == nullptr || !remote || crypt == nullptr) return;
  static const std::uint8_t kZero[1] = {0};
  std::vector<std::uint8_t> ping = mumble::audio::BuildPacket(1, 0, 0, kZero);
  sendDatagram(*sock, *remote, *crypt, ping);  // a lost ping is retried in 3 s
}

Error Session::sendDatagram(UdpSocket& sock, const NetAddr& to, crypto::CryptState& crypt,
                            Payload packet) {
  std::vector<std::uint8_t> datagram(packet.size() + crypto::kSecureOverhead);
  std::size_t size;
  {
    std::lock_guard<std::mutex> lock(cryptMu_);
    size = packet.size() + crypt.Overhead();
    if (Error err = crypt.Encrypt(std::span(datagram.data(), size), packet)) return err;
  }
  return sock.SendTo(std::span(datagram.data(), size), to);
}

void Session::SetVoiceTarget(std::uint8_t target) {
  std::unique_lock lock(mu_);
  talkTarget_ = target;
}

void Session::AdvanceVoiceSequence() {
  std::unique_lock lock(mu_);
  ++voiceSeq_;
}

Error Session::SendVoiceFrame(std::span<const std::uint8_t> opus) { return sendVoiceFrame(opus, false); }

Error Session::SendLastVoiceFrame(std::span<const std::uint8_t> opus) { return sendVoiceFrame(opus, true); }

Error Session::sendVoiceFrame(std::span<const std::uint8_t> opus, bool last) {
  std::int64_t seq;
  std::shared_ptr<UdpSocket> sock;
  std::optional<NetAddr> remote;
  std::shared_ptr<crypto::CryptState> crypt;
  ConnPtr c;
  std::uint8_t target;
  Clock::time_point confirmedAt;
  {
    std::unique_lock lock(mu_);
    if (state_ != StateConnected) return Error();
    seq = voiceSeq_++;
    sock = udpConn_;
    remote = remoteUDPAddr_;
    crypt = crypt_;
    c = current_;
    target = talkTarget_;
    confirmedAt = udpConfirmedAt_;
  }
  std::vector<std::uint8_t> packet = mumble::audio::BuildPacket(mumble::audio::CodecOpus, target, seq, opus, last);
  bool echoFresh = confirmedAt != Clock::time_point{} && Clock::now() - confirmedAt < timing_.udpPingTTL;
  if (sock != nullptr && remote && crypt != nullptr && echoFresh) {
    return sendDatagram(*sock, *remote, *crypt, packet);
  }
  if (c == nullptr || c->conn == nullptr) return ErrConnClosed;
  c->out.PushVoice(std::move(packet));
  reportTunnelDrops(c->out.DropsDue(Clock::now()));
  return Error();
}

void Session::reportTunnelDrops(std::uint64_t dropped) {
  if (dropped == 0) return;
  log_.Warn("[MUMBLELIB] tunnel voice dropped", {Num("frames", static_cast<std::int64_t>(dropped))});
}

}  // namespace mumblelib::internal
