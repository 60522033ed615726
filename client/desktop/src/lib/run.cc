#include "client/desktop/src/lib/run.h"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/desktop/settings/settings.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/lib/dispatch.h"
#include "client/desktop/src/lib/identity_commands.h"
#include "client/desktop/src/lib/mumble_url_commands.h"
#include "client/desktop/src/platform/identity/identity.h"
#include "client/desktop/src/platform/webview/file_chooser.h"
#include "client/desktop/src/platform/webview/host.h"
#include "client/desktop/src/platform/webview/instance.h"
#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// _Exit runs no atexit handlers or static destructors and need not flush streams, so stderr is
// flushed by hand first; the status is always 1.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Writes the built context through `out`, which points at build_context's local; pthread_join
// orders that write before the local is returned.
void* context_thread(void* out) {
  *static_cast<platform::webview::AppContext*>(out) = make_app_context();
  return nullptr;
}

// Runs make_app_context on a thread of its own with an 8 MiB stack and
// waits for it.
platform::webview::AppContext build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  platform::webview::AppContext context;
  pthread_t thread;
  // The thread is only created when the stack size was accepted; otherwise rc keeps the
  // setstacksize error, which the fatal below reports.
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  rc = pthread_join(thread, nullptr);
  if (rc != 0) fatal(std::string("could not join the context thread: ") + std::strerror(rc));
  return context;
}

// The user's identity, made here on the first start so that the first
// connect already presents it; a damaged or missing one is left for the page
// to tell (kivo_identity).
std::shared_ptr<platform::identity::Store> make_identity_store() {
  auto store = std::make_shared<platform::identity::Store>(std::string(g_get_user_data_dir()) + "/" +
                                                           std::string(settings::kIdentifier));
  (void)store->LoadOrMake();
  return store;
}

}  // namespace

bool page_command_handler(Invocation* invocation) { return dispatch_page_command(invocation); }

platform::webview::AppContext make_app_context() { return settings::build_app_context(settings::page_files()); }

void run() {
  char name[] = "kivo";
  char* argv[] = {name, nullptr};
  run(1, argv);
}

void run(int argc, char** argv) {
  platform::webview::SingleInstance instance{std::string(settings::kIdentifier)};
  // When another instance holds the claim, this process ends with the status Forward returns and
  // builds no window.
  if (!instance.Claim()) std::exit(instance.Forward(argc, argv));

  platform::webview::Builder builder;
  builder.Register(platform::webview::UrlOpenerFacility{});
  builder.Register(platform::webview::ChildProcessFacility{});
  builder.Manage(std::make_shared<bridge::BridgeState>(bridge::VoicePacketSink{&voice::push_voice_packet},
                                                       bridge::BandwidthSink{&voice::set_server_bandwidth},
                                                       bridge::VoicePacketSink{&voice::push_last_voice_packet}));
  builder.Manage(std::make_shared<voice::VoiceState>());
  builder.Manage(std::make_shared<MumbleUrlState>());
  builder.Manage(make_identity_store());
  builder.Manage<platform::FileChooser>(std::make_shared<platform::webview::NativeFileChooser>());
  builder.InvokeHandler(&page_command_handler);
  // filled in once the application exists; subscriptions come later, from
  // the event loop
  auto app = std::make_shared<platform::AppHandle>();
  // The lambda holds a copy of the shared pointer, so it reads whatever handle `*app` holds when a
  // subscription arrives, including the one assigned after Build.
  builder.OnListen([app](const std::string& event) {
    mumble_url_listened(*app, event);
    identity_listened(*app, event);
  });
  platform::webview::AppContext context = build_context();
  auto built = builder.Build(std::move(context));
  if (!built.ok()) fatal("error while running KIVO application: " + built.error());
  platform::webview::Application& application = *built.value();
  *app = application.handle();
  for (int i = 1; i < argc; ++i) offer_mumble_url(*app, argv[i]);
  // Arguments of a later start are offered like command-line links, then the window is presented;
  // `application` is captured by reference and lives in `built` for the rest of run.
  instance.OnArguments([&application, app](const std::vector<std::string>& args) {
    for (const std::string& text : args) offer_mumble_url(*app, text);
    application.Present();
  });
  platform::Status status = application.Run();
  if (!status.ok()) fatal("error while running KIVO application: " + status.error());
}

}  // namespace desktop::lib
