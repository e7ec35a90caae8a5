// Which commands the pages in the program's windows may invoke: the
// permission manifests, the start page's grants compiled in, and the
// capability of the gateway's own pages added once the gateway answers.
// Every call is checked here before any handler runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::personal {

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission> permissions;
};

using AclMap = std::map<std::string, PermissionManifest>;

struct CallContext {
  bool local = true;
  std::string url_pattern;  // remote only
};

struct CommandGrant {
  CallContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct PageCapability {
  std::string identifier;
  std::string description;
  std::optional<bool> local;
  std::vector<std::string> urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

// One invocation as the bridge saw it.
struct Invocation {
  std::string key;
  std::string window;
  std::string webview;
  // The calling page's address; `local` when the program served it.
  bool local = false;
  std::string url;
};

// The program's manifests, built once.
const AclMap& ProgramAcl();
// The JSON text of the gateway pages' capability for `port`.
std::string GatewayPageCapability(uint16_t port);
std::expected<PageCapability, std::string> ParseCapability(std::string_view json);

// URL Pattern matching for the patterns this program writes: an origin,
// then a path in which "*" stands for any text; search and hash are free.
bool UrlPatternMatches(std::string_view pattern, std::string_view url);
// Whether `url` is a page of an app served under "/apps/".
bool IsAppPage(std::string_view url);

class CommandAuthority {
 public:
  // The ACL map and the start page's grants.
  CommandAuthority();

  std::expected<void, std::string> Add(const PageCapability& capability);
  // The grants that admit the call, or "Command {} not allowed by ACL".
  std::expected<std::vector<CommandGrant>, std::string> Check(const Invocation& call) const;
  size_t AllowedKeys() const;

 private:
  std::expected<void, std::string> AddLocked(const PageCapability& capability);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<CommandGrant>> allowed_;
  std::map<std::string, std::vector<CommandGrant>> denied_;
};

}  // namespace kuv::personal
