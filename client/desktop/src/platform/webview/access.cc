/*
 * Checks page calls against an application's grants. Resolve copies the capabilities and flattens
 * each named permission set into Grant entries, each keeping the index of the capability it came
 * from. Allows, AllowsUrl and AllowsProgram then scan those grants, and a matching grant must also
 * pass its capability's window patterns and own-page rule before any URL or program scope is
 * looked at. URLs are compared only after normalise_scheme lower-cases their scheme, and all
 * wildcard matching goes through fnmatch with no flags.
 */
#include "client/desktop/src/platform/webview/access.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

namespace desktop::platform::webview {
namespace {

// A caller passes when the page rule holds and its label matches at least one pattern, so a
// capability with an empty windows list admits no window at all.
bool window_matches(const Capability& c, const Caller& caller) {
  if (c.own_page_only && !caller.own_page) return false;
  return std::any_of(c.windows.begin(), c.windows.end(),
                     [&](const std::string& p) { return matches_pattern(p, caller.window); });
}

// Both parts must be equal byte for byte, case included, so {"core:event", "Listen"} is not
// {"core:event", "listen"}.
bool same(const Operation& a, const Operation& b) { return a.facility == b.facility && a.name == b.name; }

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view text) {
  // fnmatch needs terminated strings; an embedded NUL never matches
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

std::string normalise_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  // A colon at index 0, or no colon at all, means there is no scheme: "//example.org" and "" both
  // give an empty result.
  if (colon == 0 || colon == std::string_view::npos) return {};
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string out;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // After the first letter, only letters, digits, "+", "-" and "." may appear before the colon.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  out.append(url.substr(colon));
  return out;
}

Result<AccessRights> AccessRights::Resolve(std::span<const PermissionSet> definitions,
                                           std::span<const Capability> capabilities) {
  AccessRights rights;
  // The rights keep their own copy, so the indices stored in each Grant stay valid after the
  // caller's span is gone.
  rights.capabilities_.assign(capabilities.begin(), capabilities.end());
  for (std::size_t i = 0; i < rights.capabilities_.size(); ++i) {
    for (const std::string& name : rights.capabilities_[i].permissions) {
      auto set = std::find_if(definitions.begin(), definitions.end(),
                              [&](const PermissionSet& s) { return s.name == name; });
      // The first unknown name fails the whole resolve, and no partial rights are returned.
      if (set == definitions.end()) return Fail("host: unknown permission " + name);
      // A set named twice adds its operations twice; a repeated grant changes no answer.
      for (const Operation& op : set->operations) rights.grants_.push_back(Grant{op, i});
    }
  }
  return rights;
}

bool AccessRights::Allows(const Operation& op, const Caller& caller) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    // One capability that both grants the operation and admits the caller is enough.
    return same(g.op, op) && window_matches(capabilities_[g.capability], caller);
  });
}

bool AccessRights::AllowsUrl(std::string_view url, const Caller& caller) const {
  std::string normal = normalise_scheme(url);
  if (normal.empty()) return false;
  const Operation open{"opener", "open_url"};
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    const Capability& c = capabilities_[g.capability];
    // The URL patterns checked belong to the same capability that grants open_url, so one
    // capability's urls never widen another capability's grant.
    if (!same(g.op, open) || !window_matches(c, caller)) return false;
    return std::any_of(c.urls.begin(), c.urls.end(),
                       [&](const std::string& p) { return matches_pattern(p, normal); });
  });
}

bool AccessRights::AllowsProgram(std::string_view name, bool sidecar, const Caller& caller) const {
  const Operation execute{"shell", "execute"};
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    const Capability& c = capabilities_[g.capability];
    if (!same(g.op, execute) || !window_matches(c, caller)) return false;
    // Name and sidecar flag must both match exactly, with no path normalisation, so
    // "binaries/../kivo-bridge" is refused.
    return std::any_of(c.programs.begin(), c.programs.end(),
                       [&](const ProgramScope& p) { return p.name == name && p.sidecar == sidecar; });
  });
}

std::vector<PermissionSet> standard_permission_sets() {
  std::vector<Operation> app = {{"core:app", "name"}, {"core:app", "version"}, {"core:app", "identifier"}};
  std::vector<Operation> event = {
      {"core:event", "listen"}, {"core:event", "unlisten"}, {"core:event", "emit"}, {"core:event", "emit_to"}};
  // "core:default" is the three app operations followed by the four event operations, seven in
  // all.
  std::vector<Operation> core = app;
  core.insert(core.end(), event.begin(), event.end());
  return {
      {"core:app:default", app},
      {"core:event:default", event},
      {"core:default", core},
      {"opener:default", {{"opener", "open_url"}}},
      {"shell:allow-execute", {{"shell", "execute"}}},
  };
}

}  // namespace desktop::platform::webview
