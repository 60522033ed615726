/*
 * Builds each output line by appending to one string: fixed members first, then optional members
 * only when they hold a non-zero, non-empty or true value, then a line feed. LineWriter only hands
 * a finished line to a whole-write helper.
 */
#include "client/desktopbridge/bridge/output.h"

#include <charconv>

#include "client/common/fd/fd.h"
#include "client/common/jsonstring/jsonstring.h"

namespace desktopbridge::bridge {
namespace {

void appendInt(std::string* out, std::int64_t v) {
  // 24 bytes cover the longest int64 text, -9223372036854775808 at 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// Appends `,"key":`; keys are plain ASCII and need no escaping.
void appendKey(std::string* out, std::string_view key) {
  *out += ",\"";
  *out += key;
  *out += "\":";
}

// An empty text writes nothing, key included, so a reader cannot tell an empty value from an
// absent one.
void appendText(std::string* out, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  appendKey(out, key);
  kivo::jsonstring::Append(out, text);
}

void appendNonZero(std::string* out, std::string_view key, std::int64_t v) {
  if (v == 0) return;
  appendKey(out, key);
  appendInt(out, v);
}

}  // namespace

std::string EncodeResponse(const response& r) {
  std::string line = "{\"type\":";
  kivo::jsonstring::Append(&line, r.Type);
  line += ",\"id\":";
  appendInt(&line, r.ID);
  line += r.OK ? ",\"ok\":true" : ",\"ok\":false";
  appendText(&line, "data", r.Data);
  appendText(&line, "error", r.Error);
  line += "}\n";
  return line;
}

// Type and event are always written, as an empty JSON string when they are empty, unlike the
// optional texts.
std::string EncodeEvent(const pushEvent& e) {
  std::string line = "{\"type\":";
  kivo::jsonstring::Append(&line, e.Type);
  line += ",\"event\":";
  kivo::jsonstring::Append(&line, e.Event);
  appendNonZero(&line, "state", e.State);
  appendText(&line, "data", e.Data);
  appendNonZero(&line, "session", e.Session);
  appendNonZero(&line, "sequence", e.Sequence);
  appendText(&line, "message", e.Message);
  appendText(&line, "photoId", e.PhotoID);
  appendText(&line, "senderName", e.SenderName);
  appendText(&line, "url", e.URL);
  if (e.IsPrivate) line += ",\"isPrivate\":true";
  appendNonZero(&line, "maxBandwidth", e.MaxBandwidth);
  appendText(&line, "sha256", e.Sha256);
  if (e.Pinned) line += ",\"pinned\":true";
  if (e.Last) line += ",\"last\":true";
  appendText(&line, "reason", e.Reason);
  appendNonZero(&line, "rejectType", e.RejectType);
  if (e.Ban) line += ",\"ban\":true";
  appendText(&line, "host", e.Host);
  appendNonZero(&line, "port", e.Port);
  line += "}\n";
  return line;
}

// The result of WriteAll is dropped, so a failed line is never reported to the caller.
void LineWriter::WriteLine(std::string_view line) const { (void)kivo::fd::WriteAll(fd_, line); }

}  // namespace desktopbridge::bridge
