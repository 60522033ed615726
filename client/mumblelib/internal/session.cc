/*
 * Runs one client session across a series of connections. ConnectTrusting dials, writes Version,
 * and starts a reader and a writer thread bound to a fresh Connection record. The reader passes
 * each frame to a handler, which changes state_, tables_ or the callbacks under mu_ only while its
 * connection is still current_ and not cancelled, so threads of an ended connection fall silent.
 * ServerSync moves the session to Connected, starts the UDP and keepalive threads once per
 * connection, and turns on table reports, which a flusher thread batches over a burst window.
 * Threads are recorded with their connection and joined, once it is cancelled, by the next connect
 * and by the destructor.
 */
#include "client/mumblelib/internal/session.h"

#include "client/common/utf8/utf8.h"
#include "client/mumblelib/internal/denial.h"
#include "client/mumblelib/internal/tlsconn.h"
#include "server/pkg/mumble/protocol/messages/messages.h"

namespace mumblelib::internal {

namespace msg = mumble::protocol::messages;
namespace proto = mumble::protocol;

namespace {

// The text's length in UTF-16 code units: a four-byte sequence is two, any
// other sequence (or a stray byte) one.
std::size_t Utf16Length(std::string_view text) {
  // Each step counts one unit and skips the sequence, or one byte when the length is 0, so the
  // loop always moves forward. For example, "a", a two-byte letter and a four-byte emoji give 1 +
  // 1 + 2 = 4.
  std::size_t units = 0;
  while (!text.empty()) {
    const std::size_t n = kivo::utf8::SequenceLength(text);
    units += n == 4 ? 2 : 1;
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return units;
}

// Only reason and message are set; every other field of the end keeps its default.
ConnectionEnd Ended(std::string reason, std::string_view message = {}) {
  ConnectionEnd end;
  end.reason = std::move(reason);
  end.message = std::string(message);
  return end;
}

}  // namespace

// The default Dialer: *out is written only when the dial succeeds, so a failed dial leaves the
// caller's pointer untouched.
Error DialTLS(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel, DialTrust* trust,
              std::shared_ptr<Transport>* out) {
  std::shared_ptr<TlsConn> tls;
  Error err = TlsConn::Dial(host, port, std::move(cancel), TlsConn::kDialTimeout, trust, &tls);
  if (!err) *out = std::move(tls);
  return err;
}

Session::Session(ClientCallbacks* callbacks, Logger log, Dialer dial, Timing timing)
    : callbacks_(callbacks), log_(std::move(log)), dial_(std::move(dial)), timing_(timing) {
  // The flusher lives as long as the session; only the destructor stops and joins it.
  flusher_ = std::thread([this] { flushLoop(); });
}

Session::~Session() {
  Disconnect();
  {
    std::unique_lock lock(mu_);
    // This ends the current record even when the state was already Disconnected, so its
    // cancellation has fired and joinFinished below will join all of its threads.
    if (current_ != nullptr) current_->End();
  }
  joinFinished();
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    // The flusher stops last, after every connection thread that could open a burst window has
    // been joined.
    flusherStop_ = true;
  }
  timerCv_.notify_all();
  flusher_.join();
}

void Session::spawn(const ConnPtr& c, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(threadsMu_);
  // The thread is stored with its connection so that joinFinished can tell from that connection's
  // cancellation when it may be joined.
  threads_.emplace_back(c, std::thread(std::move(body)));
}

void Session::joinFinished() {
  // A thread being joined may still start another one for its (cancelled)
  // connection, so look again until none is left.
  for (;;) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(threadsMu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->first->cancel->Fired()) {
          done.push_back(std::move(it->second));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (done.empty()) return;
    // The threads are joined outside threadsMu_, because a finishing thread may still call spawn,
    // which takes that lock.
    for (std::thread& t : done) t.join();
  }
}

Error Session::Connect(std::string_view host, std::int64_t port, std::string username,
                       std::string password) {
  return ConnectTrusting(host, port, std::move(username), std::move(password), "");
}

Error Session::ConnectTrusting(std::string_view host, std::int64_t port, std::string username, std::string password,
                               std::string trust_sha256) {
  ConnPtr c;
  Error cancelErr;
  {
    std::unique_lock lock(mu_);
    // While a connection is under way or up, the call does nothing and reports no error; only
    // Disconnected or Error starts a new connection.
    if (state_ == StateConnecting || state_ == StateAuthenticating || state_ == StateConnected) {
      return Error();
    }
    // In state 4 the failed connection may still be open: end it quietly.
    endConnectionLocked();
    state_ = StateConnecting;
    username_ = std::move(username);
    password_ = std::move(password);
    crypt_.reset();
    messageLength_ = 0;
    // Nothing of an earlier connection is reported, joined or used to route.
    tables_.Clear();
    channelsDirty_ = usersDirty_ = false;
    sessionID_ = 0;
    selfMute_ = false;
    std::shared_ptr<Cancel> cancel;
    cancelErr = Cancel::New(&cancel);
    // If no cancellation could be made, current_ keeps the earlier record, already ended above,
    // and the failure is reported directly below, because setError would ignore a cancelled
    // connection.
    if (!cancelErr) current_ = std::make_shared<Connection>(std::move(cancel));
    c = current_;
  }
  // This joins the threads of the connection just ended, outside mu_, since their exit paths
  // (disconnectIf, setError) take mu_.
  joinFinished();
  callbacks_->OnStateChange(StateConnecting);
  if (cancelErr) {
    {
      std::unique_lock lock(mu_);
      state_ = StateError;
    }
    callbacks_->OnError(cancelErr);
    callbacks_->OnConnectionEnded(Ended("network", cancelErr.text()));
    callbacks_->OnStateChange(StateError);
    return cancelErr;
  }

  std::shared_ptr<Transport> t;
  // trust carries the pinned fingerprint in and the dialer's refusal out. Host and port are added
  // to a refusal here, after the error has been reported.
  DialTrust trust{std::move(trust_sha256), std::nullopt};
  {
    std::shared_lock lock(mu_);
    trust.client_cert_file = clientCertFile_;
  }
  Error err = dial_(host, port, c->cancel, &trust, &t);
  if (err) {
    setError(c, err, Ended("network", err.text()));
    if (trust.refused) {
      trust.refused->host = std::string(host);
      trust.refused->port = port;
      callbacks_->OnUntrustedCertificate(*trust.refused);
    }
    return err;
  }
  c->conn = t;
  {
    std::unique_lock lock(mu_);
    // conn_ keeps the transport so that Disconnect and the next Connect can close it under mu_.
    conn_ = t;
  }
  msg::Version v;
  // The texts servers already know this client by; they stay, although this
  // program runs on a desktop.
  v.Release = "kivo-Android";
  v.OS = "Android";
  v.OSVersion = "12+";
  v.CryptoModes = 7;
  // Version goes out before the receive loop starts, so that it is the first
  // frame on the wire even when the server's Version arrives at once.
  err = sendOn(*t, proto::MessageVersion, v);
  // Both threads are recorded with c, so the next Connect or the destructor joins them once c has
  // been cancelled.
  spawn(c, [this, c] { readLoop(c); });
  spawn(c, [this, c] { writeLoop(c); });
  if (err) {
    setError(c, err, Ended("network", err.text()));
    return err;
  }
  return Error();
}

void Session::Disconnect() {
  std::unique_lock lock(mu_);
  // This does nothing when already Disconnected. After an error whose end was already reported,
  // only the state change is reported.
  disconnectLocked();
}

// This is the reader's exit path: a replaced connection's reader returns here without touching the
// newer connection.
void Session::disconnectIf(const ConnPtr& c) {
  std::unique_lock lock(mu_);
  if (current_ != c) return;
  disconnectLocked();
}

void Session::endConnectionLocked() {
  if (current_ != nullptr) current_->End();
  if (conn_ != nullptr) conn_->Close();
  if (udpConn_ != nullptr) udpConn_->Close();
}

void Session::disconnectLocked() {
  // The ended flag is tested before the connection closes, so a "user" end is reported only if no
  // error or kick was reported first.
  if (state_ == StateDisconnected) return;
  state_ = StateDisconnected;
  const bool first = firstEndLocked(current_);
  endConnectionLocked();
  if (first) callbacks_->OnConnectionEnded(Ended("user"));
  callbacks_->OnStateChange(StateDisconnected);
}

bool Session::firstEndLocked(const ConnPtr& c) {
  // The ended flag, guarded by mu_, allows at most one OnConnectionEnded per connection across
  // setError, endWith and disconnects.
  if (c == nullptr || c->ended) return false;
  c->ended = true;
  return true;
}

void Session::setError(const ConnPtr& c, const Error& err, ConnectionEnd end) {
  bool first = false;
  {
    std::unique_lock lock(mu_);
    // A replaced or cancelled connection no longer speaks for the session.
    if (current_ != c || (c != nullptr && c->cancel->Fired())) return;
    // A second error on the same connection still reaches OnError and OnStateChange, but not
    // OnConnectionEnded. The sockets stay open here; the reader's exit or the next Connect closes
    // them.
    state_ = StateError;
    first = firstEndLocked(c);
  }
  callbacks_->OnError(err);
  if (first) callbacks_->OnConnectionEnded(end);
  callbacks_->OnStateChange(StateError);
}

void Session::endWith(const ConnPtr& c, const ConnectionEnd& end) {
  std::unique_lock lock(mu_);
  // Unlike setError, this closes the connection and leaves the session Disconnected, and it
  // ignores a session that is already Disconnected.
  if (current_ != c || c->cancel->Fired() || state_ == StateDisconnected) return;
  state_ = StateDisconnected;
  const bool first = firstEndLocked(c);
  endConnectionLocked();
  if (first) callbacks_->OnConnectionEnded(end);
  callbacks_->OnStateChange(StateDisconnected);
}

Error Session::sendOn(Transport& t, proto::MessageType type, const msg::Message& m) {
  std::vector<std::uint8_t> payload;
  // Marshalling happens before connWriteMu_ is taken. The lock keeps this frame from interleaving
  // with one that the writer thread is writing.
  if (Error err = m.Marshal(&payload)) return err;
  std::lock_guard<std::mutex> lock(connWriteMu_);
  return proto::WritePacket(t, type, payload);
}

Error Session::queueControl(Connection& c, proto::MessageType type, const msg::Message& m) {
  std::vector<std::uint8_t> payload;
  if (Error err = m.Marshal(&payload)) return err;
  // A refused push returns the error to the caller, so an API call reports failure instead of
  // "queued".
  switch (c.out.PushControl(type, std::move(payload))) {
    case WriteQueue::PushResult::Queued: return Error();
    case WriteQueue::PushResult::Full: return ErrControlQueueFull;
    case WriteQueue::PushResult::Closed: break;
  }
  return ErrConnClosed;
}

void Session::writeLoop(const ConnPtr& c) {
  WriteQueue::Frame frame;
  // The loop ends when Pop returns false, after Connection::End has closed the queue.
  while (c->out.Pop(&frame)) {
    Error err;
    {
      std::lock_guard<std::mutex> lock(connWriteMu_);
      err = proto::WritePacket(*c->conn, frame.type, frame.payload);
    }
    // A failed write is the receive loop's to notice and the frame is lost;
    // only a failed CryptSetup reply has a line of its own, written whether
    // or not voice debugging is on.
    if (err && frame.type == proto::MessageCryptSetup) {
      log_.Warn("[MUMBLELIB] CryptSetup reply failed", {Err("err", err)});
    }
    // Voice drops are reported as they fall due; after the loop, any drops still unreported are
    // flushed once.
    reportTunnelDrops(c->out.DropsDue(Clock::now()));
  }
  reportTunnelDrops(c->out.DropsUnreported());
}

Error Session::sendOwnUserState(msg::UserState us) {
  ConnPtr c;
  {
    std::shared_lock lock(mu_);
    // Outside Connected the message is silently not sent. Session is filled in under the same lock
    // as current_, so the two match.
    if (state_ != StateConnected) return Error();
    us.Session = sessionID_;
    c = current_;
  }
  return queueControl(*c, proto::MessageUserState, us);
}

Error Session::SendSelfMute(bool mute) {
  msg::UserState us;
  us.SelfMute = mute;
  us.SetFields = msg::UserStateSetSession | msg::UserStateSetSelfMute;
  {
    std::unique_lock lock(mu_);
    // The mute is remembered only while Connected; ConnectTrusting clears it for each new
    // connection.
    if (state_ == StateConnected) selfMute_ = mute;
  }
  return sendOwnUserState(std::move(us));
}

Error Session::SendSelfDeaf(bool deaf) {
  msg::UserState us;
  us.SelfDeaf = deaf;
  {
    // Deafening mutes too, as servers do; undeafening gives back the mute
    // the user had chosen.
    std::shared_lock lock(mu_);
    // For example, with selfMute_ true, undeafening (deaf false) still sends SelfMute true; with
    // deaf true, SelfMute is true either way.
    us.SelfMute = deaf || selfMute_;
  }
  us.SetFields = msg::UserStateSetSession | msg::UserStateSetSelfMute | msg::UserStateSetSelfDeaf;
  return sendOwnUserState(std::move(us));
}

Error Session::SendTextMessage(std::string_view message) {
  msg::TextMessage m;
  ConnPtr c;
  {
    std::shared_lock lock(mu_);
    if (state_ != StateConnected) return ErrNotConnected;
    if (message.empty()) return ErrEmptyMessage;
    // A limit of 0 means none is known. The count is in UTF-16 units: with a limit of 5, three
    // four-byte emoji count 6 and are refused.
    if (messageLength_ != 0 && Utf16Length(message) > messageLength_) return ErrMessageTooLong;
    // The message goes to the channel in which the tables place the own session.
    m.ChannelID.push_back(tables_.UserChannel(sessionID_));
    c = current_;
  }
  m.Message = std::string(message);
  return queueControl(*c, proto::MessageTextMessage, m);
}

Error Session::JoinChannel(std::uint32_t channel_id) {
  msg::UserState us;
  us.ChannelID = channel_id;
  us.SetFields = msg::UserStateSetSession | msg::UserStateSetChannelID;
  ConnPtr c;
  {
    std::shared_lock lock(mu_);
    if (state_ != StateConnected) return ErrNotConnected;
    // Only channels present in the tables are accepted.
    if (!tables_.HasChannel(channel_id)) return ErrUnknownChannel;
    us.Session = sessionID_;
    c = current_;
  }
  return queueControl(*c, proto::MessageUserState, us);
}

void Session::SetClientCertificateFile(std::string path) {
  std::unique_lock lock(mu_);
  clientCertFile_ = std::move(path);
}

Error Session::RegisterSelf() {
  msg::UserState us;
  // UserID 0 for the own session is how a client asks to be registered.
  us.UserID = 0;
  us.SetFields = msg::UserStateSetSession | msg::UserStateSetUserID;
  ConnPtr c;
  {
    std::shared_lock lock(mu_);
    if (state_ != StateConnected) return ErrNotConnected;
    us.Session = sessionID_;
    c = current_;
  }
  return queueControl(*c, proto::MessageUserState, us);
}

int Session::GetConnectionState() {
  std::shared_lock lock(mu_);
  return state_;
}

std::string Session::GetChannelsJSON() {
  std::shared_lock lock(mu_);
  return tables_.ChannelsJSON();
}

std::string Session::GetUsersJSON() {
  std::shared_lock lock(mu_);
  return tables_.UsersJSON();
}

void Session::readLoop(const ConnPtr& c) {
  std::vector<std::uint8_t> payload;
  while (!c->cancel->Fired()) {
    // The deadline is renewed for every frame, so the timeout measures silence since the last
    // frame, not the life of the connection.
    const Clock::time_point deadline = Clock::now() + timing_.readTimeout;
    c->conn->SetReadDeadline(deadline);
    proto::MessageType type;
    Error err = proto::ReadPacket(*c->conn, &type, &payload);
    if (err) {
      // Once the connection is cancelled, a read error comes from the session's own close and is
      // not reported.
      if (c->cancel->Fired()) break;
      if (debug()) log_.Warn("[MUMBLELIB] read error", {Err("err", err)});
      // What changed before the end is still reported, ahead of it.
      flushTables(c);
      ConnectionEnd end = Ended("network", err.text());
      if (err == proto::ErrEOF || err == proto::ErrUnexpectedEOF) end.reason = "closed";
      // Timeout takes precedence over "closed", which takes precedence over "network". An EOF
      // arriving after the deadline is reported as "timeout".
      if (Clock::now() >= deadline) end.reason = "timeout";
      setError(c, err, std::move(end));
      break;
    }
    if (debug()) {
      log_.Info("[MUMBLELIB] received message",
                {Num("type", type), Num("len", static_cast<std::int64_t>(payload.size()))});
    }
    Error herr = dispatch(c, type, payload);
    if (herr && debug()) log_.Warn("[MUMBLELIB] handle error", {Err("err", herr)});
  }
  // This runs on every exit from the loop. After a read error the state therefore goes from Error
  // to Disconnected, with the end reported only once, by setError.
  disconnectIf(c);
}

Error Session::dispatch(const ConnPtr& c, proto::MessageType type, Payload payload) {
  switch (type) {
    case proto::MessageVersion: return handleVersion(c, payload);
    case proto::MessageUDPTunnel: return handleUDPTunnel(payload);
    case proto::MessageReject: return handleReject(c, payload);
    case proto::MessageServerSync: return handleServerSync(c, payload);
    case proto::MessageChannelState: return handleChannelState(c, payload);
    case proto::MessageChannelRemove: return handleChannelRemove(c, payload);
    case proto::MessageUserRemove: return handleUserRemove(c, payload);
    case proto::MessageUserState: return handleUserState(c, payload);
    case proto::MessageTextMessage: return handleTextMessage(payload);
    case proto::MessagePermissionDenied: return handlePermissionDenied(payload);
    case proto::MessageCryptSetup: return handleCryptSetup(c, payload);
    case proto::MessageServerConfig: return handleServerConfig(payload);
    case proto::MessagePhotoShared: return handlePhotoShared(payload);
    // Frame types without a handler are dropped without an error, so they are never logged as
    // failures.
    default: return Error();  // Authenticate, Ping, PermissionQuery, CodecVersion, the rest
  }
}

Error Session::handleVersion(const ConnPtr& c, Payload payload) {
  msg::Version v;
  if (Error err = v.Unmarshal(payload)) return err;
  msg::Authenticate a;
  {
    // The credentials are copied under the shared lock and sent without it held.
    std::shared_lock lock(mu_);
    a.Username = username_;
    a.Password = password_;
  }
  a.Opus = true;
  // Authenticate is written directly. If that fails, the error is returned (logged only when
  // debugging) and the state stays Connecting.
  if (Error err = sendOn(*c->conn, proto::MessageAuthenticate, a)) return err;
  {
    std::unique_lock lock(mu_);
    if (current_ != c || c->cancel->Fired()) return Error();
    state_ = StateAuthenticating;
  }
  callbacks_->OnStateChange(StateAuthenticating);
  return Error();
}

Error Session::handleReject(const ConnPtr& c, Payload payload) {
  msg::Reject r;
  if (Error err = r.Unmarshal(payload)) return err;
  ConnectionEnd end = Ended("rejected", r.Reason);
  end.reject_type = r.Type;
  // A wrong server password maps to its own error; any other reject type produces an error built
  // from the server's reason. Both carry the reject type in the end.
  if (r.Type == msg::RejectWrongServerPW) {
    setError(c, ErrWrongServerPassword, end);
  } else {
    setError(c, Error::New("unknown network " + r.Reason), end);
  }
  return Error();
}

Error Session::handleServerSync(const ConnPtr& c, Payload payload) {
  msg::ServerSync s;
  if (Error err = s.Unmarshal(payload)) return err;
  bool changed = false;
  std::uint32_t own = 0;
  {
    std::unique_lock lock(mu_);
    if (current_ != c) return Error();
    // The session ID is taken from every ServerSync of the current connection. The state changes
    // only from Connecting or Authenticating, so a repeated ServerSync never reports OnSynced
    // twice.
    sessionID_ = own = s.Session;
    if (state_ == StateConnecting || state_ == StateAuthenticating) {
      state_ = StateConnected;
      changed = true;
    }
  }
  if (debug()) {
    log_.Info("[MUMBLELIB] ServerSync",
              {Num("session", s.Session), Num("max_bandwidth", s.MaxBandwidth)});
  }
  // Before Connected, so that the limit is in place before voice starts;
  // stated on every connection, a new one starts again from no limit.
  callbacks_->OnMaxBandwidth(s.MaxBandwidth);
  if (changed) callbacks_->OnSynced(own, s.WelcomeText);
  // The exchange starts the UDP and keepalive threads once per connection. It also sets synced
  // before the flush below, which would otherwise skip the report.
  if (!c->synced.exchange(true)) {
    spawn(c, [this, c] { startUDP(c); });
    spawn(c, [this, c] { startKeepalive(c); });
  }
  // The tables as the server described them before its ServerSync, at once.
  flushTables(c);
  return Error();
}

Error Session::handleChannelState(const ConnPtr& c, Payload payload) {
  msg::ChannelState m;
  if (Error err = m.Unmarshal(payload)) return err;
  {
    std::unique_lock lock(mu_);
    if (current_ != c) return Error();
    // Before sync, changes only mark the tables dirty; the ServerSync flush then reports
    // everything at once.
    tables_.ApplyChannelState(m);
    channelsDirty_ = true;
  }
  tablesChanged(c);
  return Error();
}

Error Session::handleChannelRemove(const ConnPtr& c, Payload payload) {
  msg::ChannelRemove m;
  if (Error err = m.Unmarshal(payload)) return err;
  {
    std::unique_lock lock(mu_);
    if (current_ != c) return Error();
    tables_.RemoveChannel(m.ChannelID);
    channelsDirty_ = true;
  }
  tablesChanged(c);
  return Error();
}

Error Session::handleUserState(const ConnPtr& c, Payload payload) {
  msg::UserState m;
  if (Error err = m.Unmarshal(payload)) return err;
  {
    std::unique_lock lock(mu_);
    if (current_ != c) return Error();
    tables_.ApplyUserState(m);
    usersDirty_ = true;
  }
  tablesChanged(c);
  return Error();
}

Error Session::handleUserRemove(const ConnPtr& c, Payload payload) {
  msg::UserRemove m;
  if (Error err = m.Unmarshal(payload)) return err;
  ConnectionEnd end;
  {
    std::unique_lock lock(mu_);
    if (current_ != c) return Error();
    // The own session removed: kicked or banned (sessionID_ is this
    // connection's once it is synced).
    if (c->synced && m.Session == sessionID_) {
      end.reason = m.Ban ? "banned" : "kicked";
      end.message = m.Reason;
      // The actor's name is looked up before RemoveUser, while the table still holds the user as
      // it was.
      end.sender_name = tables_.UserName(m.Actor);
      end.ban = m.Ban;
    }
    tables_.RemoveUser(m.Session);
    usersDirty_ = true;
  }
  tablesChanged(c);
  if (!end.reason.empty()) {
    // Pending table changes are flushed before endWith, because once the connection is cancelled
    // flushTables skips it.
    flushTables(c);
    endWith(c, end);
  }
  return Error();
}

Error Session::handleTextMessage(Payload payload) {
  msg::TextMessage m;
  if (Error err = m.Unmarshal(payload)) return err;
  // Only a message to no channel at all counts as private.
  callbacks_->OnTextMessage(m.Actor, m.Message, m.ChannelID.empty());
  return Error();
}

Error Session::handlePhotoShared(Payload payload) {
  msg::PhotoShared m;
  if (Error err = m.Unmarshal(payload)) return err;
  callbacks_->OnPhotoShared(m.ID, m.SenderSession, m.SenderName, m.URL);
  return Error();
}

Error Session::handlePermissionDenied(Payload payload) {
  msg::PermissionDenied m;
  if (Error err = m.Unmarshal(payload)) return err;
  if (debug()) {
    log_.Warn("[MUMBLELIB] PermissionDenied", {Num("type", m.Type), Text("reason", m.Reason)});
  }
  // The denial is turned into a text for the user; its raw type and reason are logged only when
  // debugging.
  callbacks_->OnPermissionDenied(DenialText(m));
  return Error();
}

Error Session::handleServerConfig(Payload payload) {
  msg::ServerConfig m;
  if (Error err = m.Unmarshal(payload)) return err;
  if (debug()) {
    log_.Info("[MUMBLELIB] ServerConfig",
              {Num("max_bandwidth", m.MaxBandwidth), Num("max_users", m.MaxUsers)});
  }
  // The record cannot tell an absent limit from 0, and a ServerConfig that
  // updates other settings leaves it out: only a limit it holds counts.
  if (m.MaxBandwidth != 0) callbacks_->OnMaxBandwidth(m.MaxBandwidth);
  // The same holds for the text limit.
  if (m.MessageLength != 0) {
    std::unique_lock lock(mu_);
    // The limit is written under the unique lock because SendTextMessage reads it under the shared
    // lock.
    messageLength_ = m.MessageLength;
  }
  return Error();
}

bool Session::waitTick(const Connection& c, Clock::time_point* next, Clock::duration period) {
  // For example, with a 15 s period and *next = T, a timely wake moves *next to T+15. After being
  // busy until T+40, *next ≤ now, so it becomes now+15 instead of catching up.
  if (c.cancel->WaitUntil(*next)) return false;
  *next += period;
  if (*next <= Clock::now()) *next = Clock::now() + period;
  return true;
}

void Session::startKeepalive(const ConnPtr& c) {
  Clock::time_point next = Clock::now() + timing_.keepalive;
  while (waitTick(*c, &next, timing_.keepalive)) {
    {
      std::shared_lock lock(mu_);
      // Keepalive stops once the connection is replaced or leaves Connected, and also when the
      // queue refuses a ping.
      if (current_ != c || state_ != StateConnected) return;
    }
    msg::Ping ping;
    // The timestamp is wall-clock milliseconds since the epoch.
    ping.Timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (Error err = queueControl(*c, proto::MessagePing, ping)) {
      if (debug()) log_.Warn("[MUMBLELIB] keepalive ping failed", {Err("err", err)});
      return;
    }
  }
}

void Session::tablesChanged(const ConnPtr& c) {
  // Before sync nothing is reported here; with a zero window the caller's thread reports the
  // change itself.
  if (!c->synced) return;  // the ServerSync reports them
  if (timing_.tableBurst == Clock::duration::zero()) {
    flushTables(c);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    if (flushDue_) return;  // the window is open: it takes this change too
    // Only the first change opens a window; later changes just leave their dirty flags for the
    // same report.
    flushDue_ = Clock::now() + timing_.tableBurst;
  }
  // This wakes the flusher so that it starts waiting for the new deadline.
  timerCv_.notify_all();
}

void Session::flushTables(const ConnPtr& c) {
  // flushMu_ is taken before mu_ and held through the callbacks, so two reports never overtake
  // each other.
  std::lock_guard<std::mutex> report(flushMu_);
  std::optional<std::string> channels, users;
  {
    std::unique_lock lock(mu_);
    const ConnPtr& on = c != nullptr ? c : current_;
    // Nothing is reported for a replaced, unsynced or cancelled connection, and the dirty flags
    // stay set for the next report.
    if (on == nullptr || current_ != on || !on->synced || on->cancel->Fired()) return;
    if (channelsDirty_) channels = tables_.ChannelsJSON();
    if (usersDirty_) users = tables_.UsersJSON();
    // The JSON is built under the lock and the flags are cleared with it; the callbacks run after
    // the lock is released.
    channelsDirty_ = usersDirty_ = false;
  }
  if (channels) callbacks_->OnChannelsUpdate(*channels);
  if (users) callbacks_->OnUsersUpdate(*users);
}

void Session::flushLoop() {
  std::unique_lock<std::mutex> lock(timerMu_);
  for (;;) {
    timerCv_.wait(lock, [this] { return flusherStop_ || flushDue_; });
    if (flusherStop_) return;
    // wait_until returns false when the deadline passes without a stop, which closes the window; a
    // stop ends the loop on the next pass.
    if (!timerCv_.wait_until(lock, *flushDue_, [this] { return flusherStop_; })) {
      // The window is cleared before unlocking, so a change made during this report opens a new
      // window instead of being lost.
      flushDue_.reset();
      // timerMu_ is released around the flush because flushTables takes flushMu_ and mu_, while
      // timerMu_ must stay a leaf.
      lock.unlock();
      flushTables(nullptr);
      lock.lock();
    }
  }
}

}  // namespace mumblelib::internal
