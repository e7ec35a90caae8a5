// The fixed permission catalogue: every key a role can grant, with the labels
// the roles form shows, in the order the form lists them.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "model/record.h"

namespace kuv::model {

// Permission keys are an area and a verb joined by a colon ("users:view").
inline constexpr std::string_view kAllPermissions = "*";

// The role holding every permission and the group holding that role, which
// a workspace's first administrator is put into.
inline constexpr std::string_view kAdminRoleName = "Administrator";
inline constexpr std::string_view kAdminGroupName = "Administrators";

// One entry of the permission catalogue.
struct PermissionInfo {
  std::string Key;    // "area:verb", or "*"
  std::string Area;   // the area's label
  std::string Label;  // the verb's label
};

base::Json ToJson(const PermissionInfo& p);
base::Result<void> FromJson(const base::Json& j, PermissionInfo& p);

// The 69 catalogue entries, in catalogue order ("*" first).
const std::vector<PermissionInfo>& PermissionCatalogue();

// The keys of the catalogue, in the same order.
const std::vector<std::string>& PermissionKeys();

}  // namespace kuv::model
