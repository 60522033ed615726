// Helpers for the session's tests: an in-memory control connection with a
// scripted server on its far end, and callbacks that record every event.
// Not for production code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/mumblelib/client.h"
#include "client/mumblelib/internal/transport.h"
#include "server/pkg/mumble/protocol/messages/message.h"
#include "server/pkg/mumble/protocol/protocol.h"

namespace mumblelib::internal::testing {

inline const Error ErrPipeTimeout = Error::New("pipe: read timed out");

// One direction of the connection.
class BytePipe {
 public:
  void Write(std::span<const std::uint8_t> data) {
    std::unique_lock<std::mutex> lock(mu_);
    if (held_) {
      ++heldWrites_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || closed_; });
      --heldWrites_;
    }
    if (closed_) return;
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    cv_.notify_all();
  }
  // The reader sees the end of the stream once the bytes are drained.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // While held, the reader takes no more bytes: writes wait until the pipe
  // is released or closed, like writes to a peer that stopped reading.
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Waits until a write waits on the hold; false after `wait`.
  bool WaitForHeldWrite(Clock::duration wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return heldWrites_ > 0; });
  }
  // The reader is woken at once and gets ErrConnClosed.
  void Abort() {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  Error Read(std::span<std::uint8_t> buf, std::size_t* n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    *n = 0;
    if (!cv_.wait_until(lock, deadline, [&] { return aborted_ || closed_ || !bytes_.empty(); })) {
      return ErrPipeTimeout;
    }
    if (aborted_) return ErrConnClosed;
    if (bytes_.empty()) return mumble::protocol::ErrEOF;
    while (*n < buf.size() && !bytes_.empty()) {
      buf[(*n)++] = bytes_.front();
      bytes_.pop_front();
    }
    return Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> bytes_;
  bool closed_ = false;
  bool aborted_ = false;
  bool held_ = false;
  int heldWrites_ = 0;
};

class MemoryTransport final : public Transport {
 public:
  MemoryTransport(std::shared_ptr<BytePipe> in, std::shared_ptr<BytePipe> out,
                  std::shared_ptr<Cancel> cancel, NetAddr peer)
      : in_(std::move(in)), out_(std::move(out)), cancel_(std::move(cancel)), peer_(peer) {}

  Error Read(std::span<std::uint8_t> buf, std::size_t* n) override {
    std::lock_guard<std::mutex> lock(readMu_);
    if (cancel_->Fired()) return ErrConnClosed;
    return in_->Read(buf, n, deadline_);
  }
  Error Write(std::span<const std::uint8_t> data) override {
    if (cancel_->Fired()) return ErrConnClosed;
    out_->Write(data);
    return Error();
  }
  void SetReadDeadline(Clock::time_point deadline) override {
    std::lock_guard<std::mutex> lock(readMu_);
    deadline_ = deadline;
  }
  void Close() override {
    cancel_->Fire();
    in_->Abort();
    out_->Close();
  }
  Error PeerAddress(NetAddr* out) override {
    *out = peer_;
    return Error();
  }

 private:
  std::shared_ptr<BytePipe> in_, out_;
  std::shared_ptr<Cancel> cancel_;
  NetAddr peer_;
  std::mutex readMu_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// The server's end of one MemoryTransport.
class ScriptedPeer {
 public:
  std::shared_ptr<BytePipe> toClient = std::make_shared<BytePipe>();
  std::shared_ptr<BytePipe> fromClient = std::make_shared<BytePipe>();

  void SendRaw(mumble::protocol::MessageType type, std::span<const std::uint8_t> payload) {
    Sink sink{toClient.get()};
    mumble::protocol::WritePacket(sink, type, payload);
  }
  void Send(mumble::protocol::MessageType type, const mumble::protocol::messages::Message& m) {
    std::vector<std::uint8_t> payload;
    m.Marshal(&payload);
    SendRaw(type, payload);
  }
  // The next frame the client wrote; false when none came within `wait` or
  // the client closed the connection.
  bool Next(mumble::protocol::MessageType* type, std::vector<std::uint8_t>* payload,
            Clock::duration wait = std::chrono::seconds(10)) {
    Source source{fromClient.get(), Clock::now() + wait};
    return !mumble::protocol::ReadPacket(source, type, payload);
  }
  // Like Next, but skips keepalive pings.
  bool NextNonPing(mumble::protocol::MessageType* type, std::vector<std::uint8_t>* payload,
                   Clock::duration wait = std::chrono::seconds(10)) {
    while (Next(type, payload, wait)) {
      if (*type != mumble::protocol::MessagePing) return true;
    }
    return false;
  }
  // The server closes the connection: the client reads the end of stream.
  void Hangup() { toClient->Close(); }

 private:
  struct Sink : mumble::protocol::Writer {
    explicit Sink(BytePipe* p) : pipe(p) {}
    Error Write(std::span<const std::uint8_t> data) override {
      pipe->Write(data);
      return Error();
    }
    BytePipe* pipe;
  };
  struct Source : mumble::protocol::Reader {
    Source(BytePipe* p, Clock::time_point d) : pipe(p), deadline(d) {}
    Error Read(std::span<std::uint8_t> buf, std::size_t* n) override {
      return pipe->Read(buf, n, deadline);
    }
    BytePipe* pipe;
    Clock::time_point deadline;
  };
};

// Every callback as one text line: "state 1", "error WRONG_SERVER_PASSWORD",
// "channels [...]", "users [...]", "voice 5 7 AABB", "text 3 hi private",
// "photo id 3 ann url", "bandwidth 56000", "untrusted SHA256 REASON pinned".
class RecordingCallbacks : public ClientCallbacks {
 public:
  void OnChannelsUpdate(const std::string& json) override { Add("channels " + json); }
  void OnError(const Error& err) override { Add("error " + std::string(err.text())); }
  void OnMaxBandwidth(std::uint32_t max_bandwidth) override { Add("bandwidth " + std::to_string(max_bandwidth)); }
  void OnPhotoShared(const std::string& id, std::int64_t session, const std::string& name,
                     const std::string& url) override {
    Add("photo " + id + " " + std::to_string(session) + " " + name + " " + url);
  }
  void OnStateChange(int state) override { Add("state " + std::to_string(state)); }
  void OnTextMessage(std::int64_t actor, const std::string& message, bool is_private) override {
    Add("text " + std::to_string(actor) + " " + message + (is_private ? " private" : " public"));
  }
  void OnUsersUpdate(const std::string& json) override { Add("users " + json); }
  void OnUntrustedCertificate(const UntrustedCertificate& c) override {
    Add("untrusted " + c.sha256 + " " + c.reason + (c.pinned ? " pinned" : " unpinned"));
  }
  void OnVoicePacket(std::uint32_t session, std::int64_t sequence,
                     std::span<const std::uint8_t> payload) override {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : payload) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    Add("voice " + std::to_string(session) + " " + std::to_string(sequence) + " " + hex);
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until `count` events have been recorded; false after `wait`.
  bool WaitForCount(std::size_t count, Clock::duration wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return events_.size() >= count; });
  }
  // Waits until an event equal to `event` has been recorded.
  bool WaitFor(const std::string& event, Clock::duration wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace mumblelib::internal::testing
