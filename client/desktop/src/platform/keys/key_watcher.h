// A key watched while any window has the focus, for push to talk. The X11
// watcher reads XInput2 raw key events on the root window over a display
// connection of its own: nothing is grabbed, so the key still reaches the
// program that has the focus. Under Wayland (no X display) there is none;
// keys then reach only the focused window, and the page handles those.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform::keys {

// Told true when the watched key goes down and false when it comes up, on
// the watcher's own thread; a press repeated by the keyboard is told once.
using KeyChange = std::function<void(bool held)>;

class KeyWatcher {
 public:
  virtual ~KeyWatcher() = default;
  // Watches the key named by `code`, a key's code as the page's keyboard
  // events name it ("KeyV", "F8", "ControlRight"; "" for none) from now on;
  // a key held at the change is told let go. Fails with "no such key:
  // <code>" and then watches nothing.
  virtual Status Watch(std::string_view code) = 0;
};

// The X11 watcher on the display that DISPLAY names; its thread ends with
// it. Fails with "no X display", or "the X server has no XInput 2".
Result<std::unique_ptr<KeyWatcher>> start_x11_key_watcher(KeyChange on_change);

// The X keysym name of a page key code ("KeyV" → "v", "ControlRight" →
// "Control_R"), or "" for a code the table does not know.
std::string keysym_name_for_code(std::string_view code);

}  // namespace desktop::platform::keys
