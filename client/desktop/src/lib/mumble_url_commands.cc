#include "client/desktop/src/lib/link_commands.h"

#include <utility>

#include "client/desktop/src/platform/mumble_link.h"

namespace desktop::lib {

using nlohmann::json;

constexpr std::string_view kEvent = "kivo://event";

void LinkState::Put(json link) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(link);
}

json LinkState::Take() {
  std::lock_guard lock(mu_);
  json link = waiting_ ? std::move(*waiting_) : json();
  waiting_.reset();
  return link;
}

bool LinkState::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.has_value();
}

namespace {

void tell_page(const platform::AppHandle& app) { (void)app->Emit(kEvent, R"({"event":"link_waiting"})"); }

}  // namespace

void offer_link(const platform::AppHandle& app, std::string_view text) {
  auto link = platform::parse_mumble_link(text);
  json shown;
  if (link.ok()) {
    const platform::MumbleLink& l = link.value();
    shown = {
        {"host", l.host}, {"port", l.port}, {"username", l.username}, {"channel", l.channel}, {"version", l.version}};
  } else {
    shown = {{"error", link.error()}};
  }
  app->state().Required<LinkState>("LinkState").Put(std::move(shown));
  tell_page(app);
}

void link_listened(const platform::AppHandle& app, const std::string& event) {
  LinkState* links = app->state().Get<LinkState>();
  if (event == kEvent && links != nullptr && links->Waiting()) tell_page(app);
}

CommandResult kivo_take_link(const Invocation& call) {
  LinkState* links = call.app->state().Get<LinkState>();
  return links == nullptr ? json() : links->Take();
}

}  // namespace desktop::lib
