/*
 * Builds the permission catalogue from a table grouped by area and serves it as two shared
 * read-only lists. BuildCatalogue flattens the table into one entry per verb, PermissionCatalogue
 * keeps that result, and PermissionKeys derives its list from it, so the two cannot differ in
 * content or order. The field list at the end names the JSON keys of an entry.
 */
#include "model/permissions.h"

#include "model/json_codec.h"

namespace kuv::model {
namespace {

// Groups verbs under a label that is written once here and copied into every entry made from them.
struct Area {
  const char* label;
  std::vector<std::pair<const char*, const char*>> verbs;  // key, label
};

// The order of areas, and of verbs within each, becomes the order of the result. Inserting an
// entry moves all later ones: "tools:view" sits at index 29 because "*" and seven areas of four
// verbs come before it. The catalogue test checks such positions and the total, so it must change
// along with the table.
std::vector<PermissionInfo> BuildCatalogue() {
  // Keys are written out in full because the label does not determine the prefix: "mcp:connect" is
  // listed under "Our MCP server" beside keys that start with "mcp-server:".
  const std::vector<Area> areas = {
      {"Everything", {{"*", "Everything (superuser)"}}},
      {"Users",
       {{"users:view", "View"}, {"users:create", "Create"}, {"users:edit", "Edit"}, {"users:delete", "Delete"}}},
      {"Groups",
       {{"groups:view", "View"}, {"groups:create", "Create"}, {"groups:edit", "Edit"}, {"groups:delete", "Delete"}}},
      {"Roles",
       {{"roles:view", "View"}, {"roles:create", "Create"}, {"roles:edit", "Edit"}, {"roles:delete", "Delete"}}},
      {"Workspaces",
       {{"workspaces:view", "View"},
        {"workspaces:create", "Create"},
        {"workspaces:edit", "Edit"},
        {"workspaces:delete", "Delete"}}},
      {"Machines",
       {{"machines:view", "View"},
        {"machines:create", "Add and download"},
        {"machines:edit", "Configure and share"},
        {"machines:delete", "Delete"}}},
      {"Vendors",
       {{"vendors:view", "View"},
        {"vendors:create", "Create"},
        {"vendors:edit", "Edit"},
        {"vendors:delete", "Delete"}}},
      {"Models",
       {{"models:view", "View"}, {"models:create", "Create"}, {"models:edit", "Edit"}, {"models:delete", "Delete"}}},
      {"Tools", {{"tools:view", "View"}, {"tools:edit", "Edit"}}},
      {"Brains",
       {{"brains:view", "View"}, {"brains:create", "Create"}, {"brains:edit", "Edit"}, {"brains:delete", "Delete"}}},
      {"Skills",
       {{"skills:view", "View"},
        {"skills:create", "Import"},
        {"skills:edit", "Enable and roll back"},
        {"skills:delete", "Delete"}}},
      {"Agents",
       {{"agents:view", "View"}, {"agents:create", "Create"}, {"agents:edit", "Edit"}, {"agents:delete", "Delete"}}},
      {"Runbooks",
       {{"runbooks:view", "View"},
        {"runbooks:create", "Create"},
        {"runbooks:edit", "Edit"},
        {"runbooks:delete", "Delete"},
        {"runbooks:run", "Run from the chat"}}},
      {"Chats",
       {{"chats:delete", "Delete their own"},
        {"chats:see_reasoning", "See the assistant's thinking"},
        {"chats:see_tools", "See what tools it used, and their results"}}},
      {"Apps",
       {{"apps:build", "Have apps built, and run and use their own"},
        {"apps:manage", "Manage every app, and who may use each"}}},
      {"Workflows",
       {{"workflows:view", "View"},
        {"workflows:create", "Create"},
        {"workflows:edit", "Edit"},
        {"workflows:delete", "Delete"},
        {"workflows:publish", "Publish"}}},
      {"MCP servers",
       {{"mcp-servers:view", "View"},
        {"mcp-servers:create", "Create"},
        {"mcp-servers:edit", "Edit"},
        {"mcp-servers:delete", "Delete"}}},
      {"Our MCP server",
       {{"mcp-server:view", "View settings"},
        {"mcp-server:edit", "Edit settings"},
        {"mcp:connect", "Connect an external agent"}}},
      {"OAuth clients",
       {{"oauth-clients:view", "View"},
        {"oauth-clients:create", "Create"},
        {"oauth-clients:edit", "Edit"},
        {"oauth-clients:delete", "Delete"}}},
  };
  std::vector<PermissionInfo> out;
  for (const Area& area : areas) {
    // The entry's strings copy the characters, so nothing in the result refers to the local table
    // once it is destroyed.
    for (const auto& [key, label] : area.verbs) out.push_back({key, area.label, label});
  }
  return out;
}

}  // namespace

// The list is built on the first call and initialised once even if several threads arrive
// together. Callers get a reference to the shared list, not a copy of their own.
const std::vector<PermissionInfo>& PermissionCatalogue() {
  static const std::vector<PermissionInfo> catalogue = BuildCatalogue();
  return catalogue;
}

const std::vector<std::string>& PermissionKeys() {
  // The lambda is called on the spot so that the filled vector initialises the constant. Its first
  // run also builds the catalogue if nothing has asked for it yet.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const PermissionInfo& p : PermissionCatalogue()) out.push_back(p.Key);
    return out;
  }();
  return keys;
}

namespace {
// The record parameter is a deduced reference, so it binds to a constant record as well as to one
// being filled in.
constexpr auto kPermissionInfoFields = [](auto& io, auto& p) { io("key", p.Key)("area", p.Area)("label", p.Label); };
}  // namespace

KUV_MODEL_JSON(PermissionInfo, kPermissionInfoFields)

}  // namespace kuv::model
