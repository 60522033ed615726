// One request line of kivo-bridge's standard input and its strict decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktopbridge::bridge {

// A decoded request. Every field not named on the line (or given as JSON
// null) keeps its zero value. The lower-case record names here and in
// output.h (request, response, pushEvent) are the fixed names of the
// sidecar's protocol records; they stay, against the house style.
struct request {
  std::string Cmd;          // "cmd": selects the command
  std::int64_t ID = 0;      // "id": echoed in the reply
  std::string Host;         // "host"
  std::int64_t Port = 0;    // "port"
  std::string Username;     // "username"
  std::string Password;     // "password"
  bool Mute = false;        // "mute"
  bool Deaf = false;        // "deaf"
  bool Enabled = false;     // "enabled"
  std::string OpusB64;      // "opus_b64": one Opus frame in standard base64
  std::int64_t Target = 0;  // "target"
  std::string Message;      // "message"
  bool Last = false;        // "last": with "send_voice", the last frame of a burst
  std::int64_t ChannelID = 0;  // "channel_id"
  // "trust_sha256": the certificate fingerprint a connect also trusts;
  // empty when the line names none (or gives null), so that an empty text
  // given on purpose still counts as given.
  std::optional<std::string> TrustSha256;
  // "client_cert_file": with "connect", the PEM file of the client's own
  // certificate and key, which the sidecar reads itself (the key never
  // travels on a line); empty presents no certificate.
  std::string ClientCertFile;

  bool operator==(const request&) const = default;
};

// Decodes one line (without its line feed) into `*out`, which must be a
// fresh request; returns false when the line is to be dropped.
//
// The line must be exactly one JSON value between optional JSON white space.
// The literal null is a request with every field empty; anything else must be
// an object. Members are applied in input order:
//  - a key names a field when equal to the key above, or else equal to it
//    once ASCII letters are lower-cased and U+017F (long s) is read as "s",
//    so "ID" and "id" are one field;
//  - a key that names no field is ignored, though its value must still be
//    valid JSON (a number of any size or precision included);
//  - a later member of the same field replaces an earlier one, and a member
//    whose value is null changes nothing;
//  - a text field takes only a string, a boolean only true or false, an
//    integer only a number literal without fraction or exponent within the
//    signed 64-bit range; any other value fails the line.
// Strings decode to UTF-8; each byte that is not part of a valid UTF-8
// sequence, and each \u escape of an unpaired surrogate, becomes U+FFFD.
bool DecodeRequest(std::string_view line, request* out);

}  // namespace desktopbridge::bridge
