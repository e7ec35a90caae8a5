/*
 * Decides which commands a web page may call. A fixed table maps permission names to commands, and
 * a capability grants such permissions to pages by origin, window and web view. Adding a
 * capability expands its permissions through the table and files a grant under each command's key;
 * a check looks up the call's key, where a matching denial wins over any grant. The table does not
 * change once built, while the grants and denials are shared between threads under one mutex.
 */
#include "personal/core/acl.h"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace kuv::personal {

namespace {

// The manifest of the program's own commands. A permission without a colon in a capability is
// looked up here, and these commands' keys carry no plugin prefix.
constexpr std::string_view kAppManifest = "__app-acl__";

// Commands are spelled with underscores and permission names with hyphens: get_store becomes
// get-store, and so "allow-get-store".
std::string Hyphenated(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A framework plugin's manifest: "allow-" and "deny-" for each command, and
// a default set allowing `defaults`.
PermissionManifest PluginManifest(const std::vector<std::string>& defaults, const std::vector<std::string>& others) {
  PermissionManifest m;
  std::vector<std::string> set;
  auto add = [&](const std::string& command) {
    // A permission's first list is what it allows and its second what it denies, so each command
    // gets one permission of either kind.
    m.permissions[fmt::format("allow-{}", Hyphenated(command))] = Permission{{command}, {}};
    m.permissions[fmt::format("deny-{}", Hyphenated(command))] = Permission{{}, {command}};
  };
  for (const auto& c : defaults) {
    add(c);
    set.push_back(fmt::format("allow-{}", Hyphenated(c)));
  }
  // These are defined but left out of the default set, so a capability must name them itself, as
  // in "core:event:allow-listen".
  for (const auto& c : others) add(c);
  m.default_set = std::move(set);
  return m;
}

AclMap BuildAcl() {
  AclMap acl;
  // No default set is given to this manifest, so its permissions are reached only by name.
  PermissionManifest app;
  app.permissions["allow-apps"] = {{"open_app_window"}, {}};
  app.permissions["allow-files"] = {{"save_file"}, {}};
  app.permissions["allow-machine"] = {
      {"link_start", "link_stop", "link_up", "link_device", "chosen_folder", "choose_folder", "forget_folder",
       "remember_appearance", "chosen_appearance", "show_context_menu", "check_for_update", "pending_update",
       "install_update", "machine_environment"},
      {}};
  app.permissions["allow-notices"] = {{"notices_allowed", "ask_for_notices"}, {}};
  app.permissions["allow-remote"] = {{"remote_credential", "remote_signed_out", "remote_status", "remote_pair_start",
                                      "remote_pair_pin", "remote_pair_cancel", "remote_phones", "remote_phone_remove"},
                                     {}};
  app.permissions["allow-screens"] = {{"painted", "waiting_finished"}, {}};
  acl[std::string(kAppManifest)] = std::move(app);

  // The framework's commands a page can use here: the program's name and
  // version, events between its pages, paths, the settings stores, and
  // what its windows and web views are. Native menus, tray icons and the
  // pictures they are made of are the shell's own (the pages have
  // show_context_menu), so no page is granted them.
  PermissionManifest core;
  // This manifest has no permissions of its own. Each member is a full name that leads to another
  // manifest's default set, and all of those are filled in below.
  core.default_set = std::vector<std::string>{"core:path:default",    "core:event:default", "core:window:default",
                                              "core:webview:default", "core:app:default",   "core:resources:default"};
  acl["core"] = std::move(core);

  // register_listener and remove_listener serve the framework's own
  // script, and a page hears events through the bridge's listen.
  acl["core:app"] =
      PluginManifest({"version", "name", "toolkit_version", "identifier", "bundle_type", "supports_multiple_windows"},
                     {"register_listener", "remove_listener", "exit", "restart", "app_show", "app_hide",
                      "default_window_icon", "set_app_theme"});
  acl["core:event"] = PluginManifest({"emit", "emit_to"}, {"listen", "unlisten"});
  acl["core:path"] = PluginManifest(
      {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {});
  acl["core:resources"] = PluginManifest({"close"}, {});
  // The program carries no web inspector to toggle.
  acl["core:webview"] = PluginManifest(
      {"get_all_webviews", "webview_position", "webview_size"},
      {"internal_toggle_devtools", "create_webview", "create_webview_window", "set_webview_size", "webview_close"});
  // activity_name and scene_identifier name a phone's activities and scenes.
  acl["core:window"] =
      PluginManifest({"available_monitors",
                      "current_monitor",
                      "cursor_position",
                      "get_all_windows",
                      "inner_position",
                      "inner_size",
                      "internal_toggle_maximize",
                      "is_always_on_top",
                      "is_closable",
                      "is_decorated",
                      "is_enabled",
                      "is_focused",
                      "is_fullscreen",
                      "is_maximizable",
                      "is_maximized",
                      "is_minimizable",
                      "is_minimized",
                      "is_resizable",
                      "is_visible",
                      "monitor_from_point",
                      "outer_position",
                      "outer_size",
                      "primary_monitor",
                      "scale_factor",
                      "theme",
                      "title"},
                     {"activity_name", "scene_identifier", "set_title", "close", "destroy", "hide", "show", "set_size",
                      "set_position", "set_focus", "maximize", "minimize", "create"});
  // Carried and granted to no page: the pages reach the file dialogs, the
  // notices and the updates through the shell's own commands (choose_folder,
  // save_file, ask_for_notices, check_for_update).
  acl["dialog"] = PluginManifest({"open", "save", "message", "ask", "confirm"}, {});
  acl["notification"] = PluginManifest({"notify", "is_permission_granted", "request_permission"}, {});
  acl["store"] = PluginManifest({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                                 "reload", "reset", "save", "set", "values"},
                                {});
  acl["updater"] = PluginManifest({"check", "download", "install", "download_and_install"}, {});
  return acl;
}

// The key under which a command is granted and checked: "emit" of "core:event" gives
// "plugin:event|emit", "get" of "store" gives "plugin:store|get", and the program's own
// "save_file" stays as it is. Callers of Check must spell their keys the same way.
std::string CommandKey(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  std::string_view plugin = manifest;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, command);
}

// Every (manifest, permission) that `identifier` reaches.
void Reach(const AclMap& acl, std::string_view identifier, std::string_view within,
           std::vector<std::pair<std::string, const Permission*>>& out, int depth = 0) {
  // Bounds the recursion should sets ever name each other in a circle. The present table needs two
  // steps: "core:default" at 0, "core:path:default" at 1, "allow-join" at 2.
  if (depth > 8) return;
  std::string manifest;
  std::string name;
  // Split at the last colon, since manifest names hold colons too: "core:window:allow-title" is
  // "allow-title" of "core:window".
  if (auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
    manifest = identifier.substr(0, colon);
    name = identifier.substr(colon + 1);
  } else {
    // A bare name inside a set belongs to that set's manifest; one straight from a capability
    // comes with an empty `within` and belongs to the program's own.
    manifest = within.empty() ? std::string(kAppManifest) : std::string(within);
    name = identifier;
  }
  auto m = acl.find(manifest);
  // An unknown manifest reaches nothing, and so does an unknown permission name below.
  if (m == acl.end()) return;
  if (name == "default") {
    if (!m->second.default_set) return;
    for (const auto& member : *m->second.default_set) Reach(acl, member, manifest, out, depth + 1);
    return;
  }
  if (auto p = m->second.permissions.find(name); p != m->second.permissions.end()) {
    // The pointer leads into `acl`, which must outlive `out`; the program's table lasts until the
    // process ends.
    out.emplace_back(manifest, &p->second);
  }
}

// An empty list matches no label, so a capability that names neither windows nor web views admits
// no call.
bool Glob(const std::vector<std::string>& patterns, const std::string& label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return ::fnmatch(p.c_str(), label.c_str(), 0) == 0; });
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// The parts of a URL that grants are compared by; query and fragment are left out. A URL without a
// host gives nothing, which callers treat as no match.
std::optional<Origin> Split(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host().empty()) return std::nullopt;
  std::string scheme = u->scheme();
  std::string port = u->port();
  // Fills in the default port, so that an http URL with ":80" and one without a port compare
  // equal. Other schemes keep an empty port.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  return Origin{scheme, std::string(u->encoded_host()), port, path};
}

}  // namespace

// Built on the first call, which the language guards against threads arriving together, and
// constant from then on; the pointers Reach collects rely on that.
const AclMap& ProgramAcl() {
  static const AclMap acl = BuildAcl();
  return acl;
}

// The JSON text that ParseCapability reads back. The port is written into the pattern, so the
// grant holds for the gateway on that port alone and must be made anew for another.
std::string GatewayPageCapability(uint16_t port) {
  nlohmann::ordered_json c;
  c["identifier"] = "the-gateway-page";
  c["description"] = "The chat and console, served by this installation's own gateway.";
  c["windows"] = {"main", "chat"};
  c["remote"] = {{"urls", {fmt::format("http://127.0.0.1:{}/*", port)}}};
  c["permissions"] = {"core:default",  "core:event:default", "allow-machine", "allow-remote", "allow-screens",
                      "allow-notices", "allow-apps",         "allow-files",   "store:default"};
  return c.dump();
}

std::expected<PageCapability, std::string> ParseCapability(std::string_view json) {
  // With exceptions turned off, unreadable text gives a discarded value, which is no object
  // either, so both cases end in the same words.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected("a capability is a JSON object");
  // Only the identifier is required. A missing one or a member of the wrong type throws inside,
  // and the exception's words become the error.
  try {
    PageCapability c;
    c.identifier = doc.at("identifier").get<std::string>();
    c.description = doc.value("description", "");
    // Left unset when absent, which AddLocked treats differently from false.
    if (doc.contains("local")) c.local = doc["local"].get<bool>();
    if (doc.contains("remote")) c.urls = doc["remote"].value("urls", std::vector<std::string>{});
    c.windows = doc.value("windows", std::vector<std::string>{});
    c.webviews = doc.value("webviews", std::vector<std::string>{});
    c.permissions = doc.value("permissions", std::vector<std::string>{});
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

bool UrlPatternMatches(std::string_view pattern, std::string_view url) {
  std::string concrete(pattern);
  // The pattern's own origin is literal; only its path may hold "*".
  auto star = concrete.find('*');
  std::string path_glob;
  // Only the part before the star is parsed, which is enough to compare scheme, host and port. The
  // path glob is taken from the whole pattern below.
  auto p = Split(star == std::string::npos ? std::string_view(concrete) : std::string_view(concrete).substr(0, star));
  auto u = Split(url);
  if (!p || !u) return false;
  if (p->scheme != u->scheme || p->host != u->host || p->port != u->port) return false;
  std::string_view full(concrete);
  // The search starts behind "://", so the slash found is the one that begins the path.
  auto slash = full.find('/', full.find("://") + 3);
  path_glob = slash == std::string_view::npos ? "/" : std::string(full.substr(slash));
  return ::fnmatch(path_glob.c_str(), u->path.c_str(), 0) == 0;
}

bool IsAppPage(std::string_view url) {
  auto u = Split(url);
  // The closing slash counts: "/apps/notes" is an app's page, "/apps" and "/appstore" are not.
  return u && u->path.starts_with("/apps/");
}

// Adds its grants without the lock, as no other thread can hold an object still being constructed.
CommandAuthority::CommandAuthority() {
  // The start page: the framework's default sets, the settings store's and
  // the screens' commands, for local pages in the window "main".
  PageCapability start;
  start.identifier = "the-start-page";
  start.local = true;
  start.windows = {"main"};
  start.permissions = {"core:default", "store:default", "allow-screens"};
  // The built-in sets name only permissions this table defines; a start
  // page without its commands would show nothing, so a mistake here ends
  // the program at once.
  if (auto added = AddLocked(start); !added) throw std::logic_error("the start page's commands: " + added.error());
}

// Expects `mu_` to be held by the caller once the object is shared. Grants only accumulate:
// nothing is replaced or taken back, and adding a capability twice files its grants twice.
std::expected<void, std::string> CommandAuthority::AddLocked(const PageCapability& c) {
  std::vector<CallContext> contexts;
  // Unset counts as yes: only an explicit false keeps a capability from the program's local pages.
  if (!c.local || *c.local) contexts.push_back({true, {}});
  for (const auto& u : c.urls) contexts.push_back({false, u});
  std::vector<std::pair<std::string, const Permission*>> reached;
  for (const auto& id : c.permissions) Reach(ProgramAcl(), id, "", reached);
  for (const auto& [manifest, perm] : reached) {
    // Every command is filed once per context. A capability with `local` unset and one URL has two
    // contexts, so "allow-files" files two grants for "save_file".
    for (const auto& ctx : contexts) {
      for (const auto& cmd : perm->allow) allowed_[CommandKey(manifest, cmd)].push_back({ctx, c.windows, c.webviews});
      for (const auto& cmd : perm->deny) denied_[CommandKey(manifest, cmd)].push_back({ctx, c.windows, c.webviews});
    }
  }
  return {};
}

std::expected<void, std::string> CommandAuthority::Add(const PageCapability& c) {
  std::lock_guard lock(mu_);
  return AddLocked(c);
}

// Gives the grants that admit the call, or the refusal's words; a success therefore holds at least
// one grant.
std::expected<std::vector<CommandGrant>, std::string> CommandAuthority::Check(const Invocation& call) const {
  // Apps are served on the gateway's own origin and are not the gateway's
  // pages: no grant written for that origin reaches them.
  const bool app_page = !call.local && IsAppPage(call.url);
  // Local grants serve local calls only and URL grants remote ones only, so a local call's URL is
  // never looked at.
  auto context_matches = [&](const CommandGrant& g) {
    if (g.context.local) return call.local;
    return !call.local && !app_page && UrlPatternMatches(g.context.url_pattern, call.url);
  };
  auto admits = [&](const CommandGrant& g) {
    // Either label is enough: a grant naming the window admits every web view in it.
    return context_matches(g) && (Glob(g.webviews, call.webview) || Glob(g.windows, call.window));
  };
  std::vector<CommandGrant> out;
  {
    std::lock_guard lock(mu_);
    if (auto d = denied_.find(call.key); d != denied_.end()) {
      // A denial is compared by context alone. One filed with the window "main" refuses the
      // command for that origin in other windows too, whatever grants they have.
      if (std::any_of(d->second.begin(), d->second.end(), context_matches)) {
        return std::unexpected(fmt::format("Command {} not allowed by ACL", call.key));
      }
    }
    if (auto a = allowed_.find(call.key); a != allowed_.end()) {
      // The grants are copied out, so the caller can use them after the lock is released, while
      // other capabilities are being added.
      std::copy_if(a->second.begin(), a->second.end(), std::back_inserter(out), admits);
    }
  }
  if (out.empty()) return std::unexpected(fmt::format("Command {} not allowed by ACL", call.key));
  return out;
}

size_t CommandAuthority::AllowedKeys() const {
  std::lock_guard lock(mu_);
  // Counts distinct commands with at least one grant; several grants for a command count once, and
  // denials are not subtracted.
  return allowed_.size();
}

}  // namespace kuv::personal
