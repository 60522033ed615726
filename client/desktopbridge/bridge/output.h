// The lines kivo-bridge writes on standard output: replies and events as
// compact JSON in a fixed member order, and the writer that puts each line
// on a file descriptor in one piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace desktopbridge::bridge {

// A reply line. Members are written in this order; "data" and "error" only
// when not empty.
struct response {
  std::string Type = "response";
  std::int64_t ID = 0;
  bool OK = false;
  std::string Data;
  std::string Error;
};

// An event line. Members are written in this order; "state", "session",
// "sequence", "maxBandwidth", "rejectType" and "port" only when not 0, texts
// only when not empty, "isPrivate", "pinned", "last" and "ban" only when
// true.
struct pushEvent {
  std::string Type = "event";
  std::string Event;
  std::int64_t State = 0;
  std::string Data;
  std::int64_t Session = 0;
  std::int64_t Sequence = 0;
  std::string Message;
  std::string PhotoID;     // "photoId"
  std::string SenderName;  // "senderName"
  std::string URL;         // "url"
  bool IsPrivate = false;  // "isPrivate"
  std::int64_t MaxBandwidth = 0;  // "maxBandwidth"
  std::string Sha256;             // "sha256"
  bool Pinned = false;            // "pinned"
  bool Last = false;              // "last"
  std::string Reason;             // "reason"
  std::int64_t RejectType = 0;    // "rejectType"
  bool Ban = false;               // "ban"
  std::string Host;               // "host"
  std::int64_t Port = 0;          // "port"
};

// The whole line for `r` or `e`, its final line feed included. Texts are
// JSON strings as kivo::jsonstring::Append writes them (HTML-safe, one line,
// valid UTF-8 whatever the bytes given).
std::string EncodeResponse(const response& r);
std::string EncodeEvent(const pushEvent& e);

// Writes whole lines to a file descriptor it does not own. Callers serialise
// lines with their own mutex; the writer itself keeps no state.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes all of `line` with one write call, continuing after a short write
  // or an interruption and waiting while a non-blocking descriptor is full.
  // Any other failure loses the rest of the line silently.
  void WriteLine(std::string_view line) const;

 private:
  int fd_;
};

}  // namespace desktopbridge::bridge
