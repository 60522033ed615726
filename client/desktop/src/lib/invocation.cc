#include "client/desktop/src/lib/invocation.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace desktop::lib {
namespace {

using nlohmann::json;

// The shortest round-trip digits of `v`, laid out as the JSON reader's
// messages show floating point numbers: plain up to 16 integer digits
// ("30.0", "100.0"), plain for small fractions down to 1e-5 ("0.0001"), and
// with an exponent otherwise ("1e100", "1.5e-7").
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-3.05e+01"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") return out + "0.0";
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  if (length == 1) return out + digits + "e" + std::to_string(kk - 1);
  return out + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

// Characters a debug-quoted string shows as \u{..}: controls and the
// invisible formatting characters.
bool shown_escaped(std::uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// Decodes the character at `*i` of `s` and moves past it; false (having
// moved one byte) where no well-formed sequence starts.
bool next_char(std::string_view s, std::size_t* i, std::uint32_t* c) {
  const auto b = static_cast<unsigned char>(s[*i]);
  const std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
  ++*i;
  if (len == 0 || *i - 1 + len > s.size()) return false;
  *c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[*i - 1 + k]);
    if ((cont & 0xC0) != 0x80) return false;
    *c = *c << 6 | (cont & 0x3F);
  }
  *i += len - 1;
  return true;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    std::uint32_t c = 0;
    if (!next_char(s, &i, &c)) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

std::string invalid_args(const Invocation& call, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + cause;
}

// The argument's JSON value, or the cause why there is none.
platform::Result<const json*> find_argument(const Invocation& call, std::string_view key) {
  if (std::holds_alternative<RawBody>(call.arguments)) {
    return platform::Fail("command " + call.name + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
  }
  const json& args = std::get<json>(call.arguments);
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  return platform::Fail("command " + call.name + " missing required key " + std::string(key));
}

std::string invalid_type(const json& value, const char* expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + expected;
}

template <class Int>
platform::Result<Int> to_unsigned(const json& value, const char* expected) {
  if (!value.is_number_integer()) return platform::Fail(invalid_type(value, expected));
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return platform::Fail("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`, expected " +
                          expected);
  }
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<Int>::max()) {
    return platform::Fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expected);
  }
  return static_cast<Int>(v);
}

// Reads `key` and converts it with `convert`, wrapping any cause.
template <class T, class Convert>
platform::Result<T> read(const Invocation& call, std::string_view key, Convert convert) {
  auto found = find_argument(call, key);
  if (!found.ok()) return platform::Fail(invalid_args(call, key, found.error()));
  platform::Result<T> value = convert(*found.value());
  if (!value.ok()) return platform::Fail(invalid_args(call, key, value.error()));
  return value;
}

}  // namespace

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unit value";
}

platform::Result<std::string> read_text(const Invocation& call, std::string_view key) {
  return read<std::string>(call, key, [](const json& v) -> platform::Result<std::string> {
    if (v.is_string()) return v.get<std::string>();
    return platform::Fail(invalid_type(v, "a string"));
  });
}

platform::Result<bool> read_bool(const Invocation& call, std::string_view key) {
  return read<bool>(call, key, [](const json& v) -> platform::Result<bool> {
    if (v.is_boolean()) return v.get<bool>();
    return platform::Fail(invalid_type(v, "a boolean"));
  });
}

platform::Result<std::uint8_t> read_u8(const Invocation& call, std::string_view key) {
  return read<std::uint8_t>(call, key, [](const json& v) { return to_unsigned<std::uint8_t>(v, "u8"); });
}

platform::Result<std::uint16_t> read_u16(const Invocation& call, std::string_view key) {
  return read<std::uint16_t>(call, key, [](const json& v) { return to_unsigned<std::uint16_t>(v, "u16"); });
}

platform::Result<std::uint32_t> read_u32(const Invocation& call, std::string_view key) {
  return read<std::uint32_t>(call, key, [](const json& v) { return to_unsigned<std::uint32_t>(v, "u32"); });
}

platform::Result<double> read_f64(const Invocation& call, std::string_view key) {
  return read<double>(call, key, [](const json& v) -> platform::Result<double> {
    if (v.is_number()) return v.get<double>();
    return platform::Fail(invalid_type(v, "f64"));
  });
}

platform::Result<std::optional<std::string>> read_optional_text(const Invocation& call, std::string_view key) {
  if (const json* args = std::get_if<json>(&call.arguments); args != nullptr && args->is_object()) {
    auto it = args->find(std::string(key));
    if (it == args->end() || it->is_null()) return std::optional<std::string>();
  }
  auto text = read_text(call, key);
  if (!text.ok()) return platform::Fail(text.error());
  return std::optional<std::string>(std::move(text.value()));
}

}  // namespace desktop::lib
