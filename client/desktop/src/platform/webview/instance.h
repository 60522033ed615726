// One running program per user session: the first program started owns the
// application's name on the D-Bus session bus (GApplication's uniqueness),
// and a later one hands its command line to it and ends instead of opening a
// second window. Without a session bus every program runs on its own.
//
// Threads: everything here belongs to the main thread; the arguments of a
// later program arrive there while the GTK event loop runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GApplication GApplication;

namespace desktop::platform::webview {

// The command line of a later program, without its program name.
using ArgumentsHandler = std::function<void(const std::vector<std::string>& args)>;

class SingleInstance {
 public:
  // `id` is the application identifier ("io.kivo.voicechat.client").
  explicit SingleInstance(const std::string& id);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Claims the name on the session bus. True when this program is the one
  // that runs (it got the name, or there is no bus to hold one); false when
  // another program holds it.
  bool Claim();

  // In a program that Claim found second: hands `argv` to the running one,
  // waits until it has taken them and returns its exit status.
  int Forward(int argc, char** argv);

  // In the running program: `handler` gets every later program's command
  // line, in the order they came.
  void OnArguments(ArgumentsHandler handler);

 private:
  GApplication* app_ = nullptr;
  ArgumentsHandler handler_;
};

}  // namespace desktop::platform::webview
