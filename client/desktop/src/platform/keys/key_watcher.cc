#include "client/desktop/src/platform/keys/key_watcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
// Xlib's macro, which would rename our own result type below.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace desktop::platform::keys {
namespace {

struct Named {
  std::string_view code;
  std::string_view keysym;
};

// The keys a push-to-talk key is usually chosen from, beyond letters,
// digits and F1 to F24.
constexpr Named kNamed[] = {
    {"Space", "space"},           {"Backquote", "grave"},        {"Minus", "minus"},
    {"Equal", "equal"},           {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},   {"Semicolon", "semicolon"},    {"Quote", "apostrophe"},
    {"Comma", "comma"},           {"Period", "period"},          {"Slash", "slash"},
    {"Tab", "Tab"},               {"CapsLock", "Caps_Lock"},     {"ShiftLeft", "Shift_L"},
    {"ShiftRight", "Shift_R"},    {"ControlLeft", "Control_L"},  {"ControlRight", "Control_R"},
    {"AltLeft", "Alt_L"},         {"AltRight", "Alt_R"},         {"MetaLeft", "Super_L"},
    {"MetaRight", "Super_R"},     {"ContextMenu", "Menu"},       {"Insert", "Insert"},
    {"Delete", "Delete"},         {"Home", "Home"},              {"End", "End"},
    {"PageUp", "Prior"},          {"PageDown", "Next"},          {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},        {"ArrowLeft", "Left"},         {"ArrowRight", "Right"},
    {"Pause", "Pause"},           {"ScrollLock", "Scroll_Lock"}, {"PrintScreen", "Print"},
    {"Backspace", "BackSpace"},   {"Enter", "Return"},           {"Escape", "Escape"},
    {"NumpadEnter", "KP_Enter"},  {"Numpad0", "KP_0"},           {"NumpadAdd", "KP_Add"},
};

class X11KeyWatcher final : public KeyWatcher {
 public:
  X11KeyWatcher(Display* display, int opcode, int wake_read, int wake_write, KeyChange on_change)
      : display_(display), opcode_(opcode), wake_read_(wake_read), wake_write_(wake_write),
        on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~X11KeyWatcher() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    XCloseDisplay(display_);
    close(wake_read_);
    close(wake_write_);
  }

  Status Watch(std::string_view code) override {
    KeySym keysym = NoSymbol;
    if (!code.empty()) {
      const std::string name = keysym_name_for_code(code);
      if (!name.empty()) keysym = XStringToKeysym(name.c_str());
      if (keysym == NoSymbol) return Fail("no such key: " + std::string(code));
    }
    {
      std::lock_guard lock(mu_);
      wanted_ = keysym;
      changed_ = true;
    }
    Wake();
    return Ok();
  }

 private:
  void Wake() {
    const char byte = 1;
    while (write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Takes a new key from Watch: the old one, if held, is let go.
  bool TakeChanges() {
    std::lock_guard lock(mu_);
    if (changed_) {
      keycode_ = wanted_ == NoSymbol ? 0 : XKeysymToKeycode(display_, wanted_);
      changed_ = false;
      if (held_) {
        held_ = false;
        on_change_(false);
      }
    }
    return !stopping_;
  }

  void Handle(XEvent& event) {
    if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    const int type = event.xcookie.evtype;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    if (keycode_ != 0 && raw->detail == keycode_ && (type == XI_RawKeyPress || type == XI_RawKeyRelease)) {
      const bool down = type == XI_RawKeyPress;
      if (down != held_) {
        held_ = down;
        on_change_(down);
      }
    }
    XFreeEventData(display_, &event.xcookie);
  }

  void Run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    while (TakeChanges()) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        Handle(event);
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
      // a connection that the X server closed
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }

  Display* const display_;
  const int opcode_;
  const int wake_read_;
  const int wake_write_;
  const KeyChange on_change_;
  std::mutex mu_;
  KeySym wanted_ = NoSymbol;
  bool changed_ = false;
  bool stopping_ = false;
  // The watcher thread's own.
  int keycode_ = 0;
  bool held_ = false;
  std::thread thread_;
};

}  // namespace

std::string keysym_name_for_code(std::string_view code) {
  const auto rest = [&](std::string_view prefix) { return code.substr(prefix.size()); };
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return std::string(rest("Digit"));
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    const std::string_view n = rest("F");
    if (n.find_first_not_of("0123456789") == std::string_view::npos && n[0] != '0') {
      const int number = std::stoi(std::string(n));
      if (number >= 1 && number <= 24) return std::string(code);
    }
  }
  for (const Named& named : kNamed) {
    if (named.code == code) return std::string(named.keysym);
  }
  return "";
}

Result<std::unique_ptr<KeyWatcher>> start_x11_key_watcher(KeyChange on_change) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return Fail("no X display");
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return Fail("the X server has no XInput 2");
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return Fail("could not watch keys: no pipe");
  }
  return std::unique_ptr<KeyWatcher>(new X11KeyWatcher(display, opcode, wake[0], wake[1], std::move(on_change)));
}

}  // namespace desktop::platform::keys
