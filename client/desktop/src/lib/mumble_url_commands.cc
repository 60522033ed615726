#include "client/desktop/src/lib/mumble_url_commands.h"

#include <utility>

#include "client/desktop/src/platform/mumble_url.h"

namespace desktop::lib {

using nlohmann::json;

constexpr std::string_view kEvent = "kivo://event";

void MumbleUrlState::Put(json link) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(link);
}

json MumbleUrlState::Take() {
  std::lock_guard lock(mu_);
  // The link is moved out and the optional reset, so a second Take returns JSON null until the
  // next Put.
  json link = waiting_ ? std::move(*waiting_) : json();
  waiting_.reset();
  return link;
}

bool MumbleUrlState::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.has_value();
}

namespace {

void tell_page(const platform::AppHandle& app) { (void)app->Emit(kEvent, R"({"event":"link_waiting"})"); }

}  // namespace

void offer_mumble_url(const platform::AppHandle& app, std::string_view text) {
  auto link = platform::parse_mumble_url(text);
  json shown;
  if (link.ok()) {
    const platform::MumbleUrl& l = link.value();
    shown = {
        {"host", l.host}, {"port", l.port}, {"username", l.username}, {"channel", l.channel}, {"version", l.version}};
  } else {
    shown = {{"error", link.error()}};
  }
  app->state().Required<MumbleUrlState>("MumbleUrlState").Put(std::move(shown));
  tell_page(app);
}

void mumble_url_listened(const platform::AppHandle& app, const std::string& event) {
  MumbleUrlState* links = app->state().Get<MumbleUrlState>();
  if (event == kEvent && links != nullptr && links->Waiting()) tell_page(app);
}

CommandResult kivo_take_link(const Invocation& call) {
  MumbleUrlState* links = call.app->state().Get<MumbleUrlState>();
  return links == nullptr ? json() : links->Take();
}

}  // namespace desktop::lib
