// A core in a call with the scripted server: connected through the page's
// kivo_connect as "kivo", the handshake done, the core Connected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/testing/scripted_server.h"

namespace desktop::lib::testing {

// Returns once `host`'s core is Connected to `server`; a step that fails
// fails the calling test (call it inside ASSERT_NO_FATAL_FAILURE).
inline void ConnectToScripted(ProgramHost& host, kivo::testing::ScriptedServer& server) {
  using namespace std::chrono_literals;
  PageCall connect(
      host.app(), "kivo_connect",
      nlohmann::json{{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "kivo"}, {"password", ""}});
  ASSERT_TRUE(connect.Dispatch());
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_TRUE(server.Handshake());
  auto connected = connect.Wait();
  ASSERT_TRUE(connected && connected->resolved) << (connected ? connected->value.dump() : "");
  ASSERT_TRUE(host.events().WaitFor(
      [](const nlohmann::json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }, 15s));
}

}  // namespace desktop::lib::testing
