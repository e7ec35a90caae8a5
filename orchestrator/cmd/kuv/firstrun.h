// The personal edition's first run, once its store is open: the schema
// brought up to date, a default workspace with the built-in tools and the
// default agent, and an owner account holding every permission whose
// password lives in the state folder, so the server can sign the owner in
// without asking. Later starts find the owner and only read the password.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "store/sqlstore/sqlstore.h"
#include "store/store.h"

namespace kuv::cmd::kuv {

// The owner's address, used wherever the server looks the owner up.
inline constexpr std::string_view kOwnerEmail = "owner@kuv.local";
inline constexpr std::string_view kOwnerName = "Owner";
inline constexpr std::string_view kDefaultWorkspaceSlug = "default";
inline constexpr std::string_view kDefaultWorkspaceName = "Default";

// The text of "owner.key", or a new one made and stored when it is missing
// or blank.
base::Result<std::string> OwnerPassword(const std::string& state_dir);

// Creates the owner and everything it needs, unless the owner exists. An
// owner left behind by a first run that stopped part-way (no
// "setup-complete") gets what that run did not make; its password and its
// other memberships stay as they are.
base::Result<> SeedPersonalOwner(const base::Context& ctx, const config::Config& cfg, store::Store& st,
                                 const std::string& state_dir, const logging::Logger& log);

// Everything `kuv personal` does once the store is open and before it
// serves: migrate, seed, hand the owner's credentials to the configuration
// and mark the first run finished. Each failure is logged at error level
// with its message before it is returned; the caller then ends with status
// 1 through the clean-up.
base::Result<> SeedFirstRun(const base::Context& ctx, config::Config& cfg, store::sqlstore::SQLStore& st,
                            const logging::Logger& log);

}  // namespace kuv::cmd::kuv
