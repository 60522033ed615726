// The host's argument reader, which turns the arguments of a page call into
// typed values with the error texts the page is shown.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/platform/webview/invocation.h"

namespace desktop::lib {

// The host's call and its answer, as the commands here take them.
using platform::webview::Invocation;
using platform::webview::RawBody;
using platform::webview::Responder;

// The host's argument reader: argument `key` of `call` as the given type.
// Errors read "invalid args `KEY` for command `NAME`: " followed by the
// cause: "command NAME expected a value for key KEY but the IPC call used a
// bytes payload", "command NAME missing required key KEY", or the JSON
// reader's "invalid type: <found>, expected <type>" ("invalid type: string
// \"64738\", expected u16") or, for an integer out of range, "invalid value:
// integer `65536`, expected u16". A number written with a fraction or an
// exponent (30.0, 1e2) is a floating point number, never an integer.
platform::Result<std::string> read_text(const Invocation& call, std::string_view key);
platform::Result<bool> read_bool(const Invocation& call, std::string_view key);
platform::Result<std::uint8_t> read_u8(const Invocation& call, std::string_view key);
platform::Result<std::uint16_t> read_u16(const Invocation& call, std::string_view key);
platform::Result<std::uint32_t> read_u32(const Invocation& call, std::string_view key);
// Any JSON number, integer or not ("expected f64" otherwise).
platform::Result<double> read_f64(const Invocation& call, std::string_view key);

// read_text for an argument that may be left out: absent or null gives no
// value; anything else must be a string.
platform::Result<std::optional<std::string>> read_optional_text(const Invocation& call, std::string_view key);

// How the JSON reader names a value it did not expect: "null", "boolean
// `true`", "integer `-1`", "floating point `30.5`", "string \"a\"",
// "sequence", "map". Floating point numbers are written in their shortest
// round-trip form ("30.0", "1e100", "1.5e-7"); strings are quoted with
// \", \\, \n, \r, \t, \0 and \u{..} escapes.
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace desktop::lib
