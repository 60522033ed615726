// The access rights of the page's host operations (events, application
// information, URL opening, program execution): named permission sets that
// come with the host, the grants an application makes from them, and the
// checks every host operation passes before it runs. The program's own page
// commands are not subject to these rights.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform::webview {

// One host operation, named by its facility and its own name:
// {"core:event", "listen"}, {"opener", "open_url"}, {"shell", "execute"}.
struct Operation {
  std::string facility;
  std::string name;
};

// A named set of operations of the host ("core:event:default").
struct PermissionSet {
  std::string name;
  std::vector<Operation> operations;
};

// A program the child-process facility may start for the page: its declared
// name ("binaries/kivo-bridge") and whether it is started as a sidecar.
struct ProgramScope {
  std::string name;
  bool sidecar = false;
};

// What an application grants: the permission sets named in `permissions`,
// for windows whose label matches one of the wildcard patterns `windows`
// (fnmatch), and only while the window shows the application's own page when
// `own_page_only`. `urls` (wildcard patterns over the whole URL, scheme
// compared case-blind) scope the URL-opening facility, `programs` the
// child-process facility.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool own_page_only = true;
  std::vector<std::string> permissions;
  std::vector<std::string> urls;
  std::vector<ProgramScope> programs;
};

// Where a host operation was called from.
struct Caller {
  std::string_view window;  // the window's label
  bool own_page;            // the window shows the application's own page
};

// The grants of an application, resolved against the host's sets.
class AccessRights {
 public:
  AccessRights() = default;

  // Binds every operation of every named set to its capability's windows,
  // page rule and scopes. Fails, naming it, on a permission name no set has.
  static Result<AccessRights> Resolve(std::span<const PermissionSet> definitions,
                                      std::span<const Capability> capabilities);

  // Whether `op` may run for `caller`.
  bool Allows(const Operation& op, const Caller& caller) const;
  // Whether the URL-opening facility may open `url` for `caller`: the
  // operation {"opener", "open_url"} is granted and `url` matches a URL
  // pattern of the same capability.
  bool AllowsUrl(std::string_view url, const Caller& caller) const;
  // Whether program `name` may be executed for `caller`: {"shell",
  // "execute"} is granted and the capability's programs list it with the
  // same sidecar flag.
  bool AllowsProgram(std::string_view name, bool sidecar, const Caller& caller) const;

  // One granted operation and the index of the capability it came from.
  struct Grant {
    Operation op;
    std::size_t capability;
  };
  const std::vector<Grant>& grants() const { return grants_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }

 private:
  std::vector<Capability> capabilities_;
  std::vector<Grant> grants_;
};

// The host's own permission sets: "core:app:default" (name, version,
// identifier), "core:event:default" (listen, unlisten, emit, emit_to),
// "core:default" (both of these), "opener:default" (open_url) and
// "shell:allow-execute" (execute). Facilities this host does not have
// (menus, tray, images, paths, window and web-view control, revealing a file
// in its folder) have no sets.
std::vector<PermissionSet> standard_permission_sets();

// True when `text` matches the wildcard `pattern` ("*", "?" and brackets;
// "*" also spans "/"), as window labels and URLs are matched.
bool matches_pattern(std::string_view pattern, std::string_view text);

// `url` with its scheme lower-cased ("HTTPS://a" → "https://a"); empty when
// it does not start with a valid scheme and a colon.
std::string normalise_scheme(std::string_view url);

}  // namespace desktop::platform::webview
