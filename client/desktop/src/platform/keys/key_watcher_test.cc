#include "client/desktop/src/platform/keys/key_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "client/testing/desktop_fixture.h"

namespace desktop::platform::keys {
namespace {

using namespace std::chrono_literals;

TEST(KeysymNameForCode, NamesTheUsualKeys) {
  const struct {
    const char* code;
    const char* keysym;
  } cases[] = {
      {"KeyV", "v"},     {"KeyA", "a"},          {"Digit0", "0"},          {"F1", "F1"},
      {"F24", "F24"},    {"F25", ""},            {"F0", ""},               {"F01", ""},
      {"Space", "space"}, {"ControlRight", "Control_R"}, {"CapsLock", "Caps_Lock"}, {"Keyv", ""},
      {"KeyVV", ""},     {"", ""},               {"Unidentified", ""},     {"Digit10", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keysym_name_for_code(c.code), c.keysym) << c.code;
}

// Raw events reach the watcher whoever has the focus; only the watched key
// counts, a held key is told once, and a change of key lets the old one go.
TEST(X11KeyWatcher, TellsTheWatchedKeyGoingDownAndUp) {
  kivo::testing::XDisplay display;
  ASSERT_EQ(setenv("DISPLAY", display.name().c_str(), 1), 0);
  std::mutex mu;
  std::vector<bool> told;
  auto watcher = start_x11_key_watcher([&](bool held) {
    std::lock_guard lock(mu);
    told.push_back(held);
  });
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  EXPECT_FALSE(watcher.value()->Watch("NoSuchKey").ok());
  ASSERT_TRUE(watcher.value()->Watch("KeyV").ok());

  ASSERT_TRUE(display.Run({"xdotool", "keydown", "w", "keyup", "w"}));
  ASSERT_TRUE(display.Run({"xdotool", "keydown", "v"}));
  ASSERT_TRUE(kivo::testing::Eventually([&] { return seen().size() == 1; }, 10s));
  // a second press of a held key (as auto-repeat sends) is not told again
  ASSERT_TRUE(display.Run({"xdotool", "keydown", "v", "keyup", "v"}));
  ASSERT_TRUE(kivo::testing::Eventually([&] { return seen().size() >= 2; }, 10s));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));

  ASSERT_TRUE(display.Run({"xdotool", "keydown", "v"}));
  ASSERT_TRUE(kivo::testing::Eventually([&] { return seen().size() == 3; }, 10s));
  ASSERT_TRUE(watcher.value()->Watch("F8").ok());
  ASSERT_TRUE(kivo::testing::Eventually([&] { return seen().size() == 4; }, 10s));
  ASSERT_TRUE(display.Run({"xdotool", "keyup", "v", "key", "F8"}));
  ASSERT_TRUE(kivo::testing::Eventually([&] { return seen().size() == 6; }, 10s));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true, false, true, false}));
  ASSERT_TRUE(watcher.value()->Watch("").ok());
  ASSERT_TRUE(display.Run({"xdotool", "key", "F8"}));
  watcher.value().reset();
  EXPECT_EQ(seen().size(), 6u);
}

}  // namespace
}  // namespace desktop::platform::keys
