// What the kivo-bridge suites share: starting the program with the test CA,
// the requests they send, and the checks every test ends with.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/testing/bridge_process.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/scripted_server.h"

namespace kivo::integration {

using namespace kivo::testing;
using namespace std::chrono_literals;

// kivo-bridge trusting only `ca_file`.
inline std::unique_ptr<BridgeProcess> StartBridge(const std::string& ca_file) {
  return std::make_unique<BridgeProcess>(KIVO_BRIDGE_PATH, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_file}});
}

inline Json ConnectRequest(std::int64_t id, int port, const std::string& username,
                           const std::string& password = "", const std::string& host = "127.0.0.1") {
  Json r{{"cmd", "connect"}, {"id", id}, {"host", host}, {"port", port}, {"username", username}};
  if (!password.empty()) r["password"] = password;
  return r;
}

inline Json Cmd(const std::string& cmd, std::int64_t id) { return Json{{"cmd", cmd}, {"id", id}}; }

inline std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline Bytes Unbase64(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

inline Json SendVoice(std::span<const std::uint8_t> opus) { return Json{{"cmd", "send_voice"}, {"opus_b64", Base64(opus)}}; }

// The "data" text of a reply or event parsed as the JSON it carries.
inline Json DataJson(const OutputLine& line) { return Json::parse(line.json.value("data", "null"), nullptr, false); }

// The user entry named `name` in a user list, or null.
inline Json FindByName(const Json& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list) {
    if (entry.value("Name", "") == name) return entry;
  }
  return nullptr;
}

// The states of every "state_change" line, in order.
inline std::vector<int> States(const std::vector<OutputLine>& lines) {
  std::vector<int> states;
  for (const auto& l : lines) {
    if (auto s = l.State()) states.push_back(*s);
  }
  return states;
}

// No sanitizer or fatal report on the program's standard error.
inline void ExpectNoSanitizerReport(const BridgeProcess& bridge) {
  for (const auto& line : bridge.StderrLines()) {
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    EXPECT_EQ(line.find("runtime error:"), std::string::npos) << line;
  }
}

// Closes stdin and expects the orderly end: exit status 0, nothing reported.
inline void ExpectOrderlyEnd(BridgeProcess& bridge) {
  bridge.CloseStdin();
  EXPECT_EQ(bridge.WaitExit(15s), 0) << bridge.Transcript();
  ExpectNoSanitizerReport(bridge);
}

}  // namespace kivo::integration
