// The web-view application host on GTK 3 and WebKitGTK: one native window
// per window of the application context, each with a web view that shows the
// page, the page's host API (invoke and listen) injected before the page's
// own scripts, page calls handed to the program's command handler on a
// thread of their own, application events delivered to every subscriber,
// and the access rights, URL opening and navigation rules around them.
//
// Threads: Builder, Build and Run belong to the program's main thread, which
// then runs the GTK event loop; GTK and WebKit are touched only there.
// Page calls of the program run, one after another in the order the page
// made them, on the host's calls thread; their answers, and events emitted
// from any thread, are posted back to the main thread in order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/platform/webview/context.h"
#include "client/desktop/src/platform/webview/invocation.h"

namespace desktop::platform::webview {

// Opens a URL outside the application; a test puts a recorder here.
using UrlLauncher = std::function<Status(const std::string& url)>;

// Opens `url` with the system's default handler for its scheme (GIO).
Status launch_with_default_handler(const std::string& url);

// The URL-opening facility. With it, the page may ask to open URLs (within
// the URL scope of its rights), and a link that is meant for a new window or
// clicked with Ctrl or Shift held is opened by `launch` instead of in the web
// view, when its URL is within the same scope.
struct UrlOpenerFacility {
  UrlLauncher launch = launch_with_default_handler;
};

// The child-process facility: it starts only programs the context declares,
// found by file name in `program_dir` (empty: next to the executable). The
// page may execute one when its rights name it.
struct ChildProcessFacility {
  std::filesystem::path program_dir;
};

class Application;

class Builder {
 public:
  Builder() = default;

  Builder& Register(UrlOpenerFacility facility);
  Builder& Register(ChildProcessFacility facility);

  // Places `value` in the application's managed state when it is built; a
  // second value of the same type is ignored, as ManagedState::Manage does.
  template <class T>
  Builder& Manage(std::shared_ptr<T> value) {
    for (const std::type_index& t : managed_types_) {
      if (t == typeid(T)) return *this;
    }
    managed_types_.emplace_back(typeid(T));
    managed_.push_back([value = std::move(value)](ManagedState& state) { state.Manage(value); });
    return *this;
  }

  // Replaces the default handler, which declines every call.
  Builder& InvokeHandler(CommandHandler handler);

  // Called on the main thread each time a page has subscribed to an
  // application event, with the event's name; an event emitted from here
  // reaches that page.
  Builder& OnListen(std::function<void(const std::string& event)> handler);

  // A script every page runs before the host's own API script; the program
  // adds none (a measurement program watches the page's handlers with it).
  Builder& PageScript(std::string source);

  // Initialises GTK, makes the web context (its profile folders named after
  // the identifier under the user's data and cache folders) and the windows,
  // and starts loading their pages. Fails when GTK cannot open a display.
  Result<std::unique_ptr<Application>> Build(AppContext context);

  // Build, then run the event loop until it ends.
  Status Run(AppContext context);

 private:
  std::optional<UrlOpenerFacility> opener_;
  std::optional<ChildProcessFacility> processes_;
  std::vector<std::function<void(ManagedState&)>> managed_;
  std::vector<std::type_index> managed_types_;
  CommandHandler handler_;
  std::vector<std::string> page_scripts_;
  std::function<void(const std::string&)> on_listen_;
};

class Application {
 public:
  struct Host;
  explicit Application(std::shared_ptr<Host> host);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  const AppHandle& handle() const;

  // Runs the event loop until the last window has closed or Quit is called.
  // Afterwards no answer or event reaches a page any more.
  Status Run();

  // Ends the event loop soon; from any thread.
  void Quit();

  // Raises the windows and asks for the keyboard focus (another program
  // start handed its link here); on the main thread.
  void Present();

 private:
  std::shared_ptr<Host> host_;
};

}  // namespace desktop::platform::webview
