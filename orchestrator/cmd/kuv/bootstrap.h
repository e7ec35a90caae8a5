// Two one-shot subcommands for operators of a shared deployment: `bootstrap`
// makes a workspace and its first administrator, so that somebody can sign
// in to a fresh database; `join-token` prints a token with which an
// inference machine joins this server.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "model/identity.h"
#include "model/permissions.h"
#include "store/store.h"

namespace kuv::cmd::kuv {

inline constexpr std::string_view kAdminRoleName = model::kAdminRoleName;
inline constexpr std::string_view kAdminGroupName = model::kAdminGroupName;

// Where a one-shot command reads and writes.
struct CommandIO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// `kuv bootstrap -workspace SLUG -email ADDRESS -password PASSWORD
// [-workspace-name NAME] [-user-name NAME]`. The password "-" is read from
// the first line of standard input instead, so that it need not appear
// among the arguments every user of the computer can list.
base::Result<> RunBootstrap(const base::Context& ctx, const config::Config& cfg, store::Store& st,
                            const std::vector<std::string>& args, CommandIO io);

// `kuv join-token [-user ADDRESS]`: the token alone on standard output.
base::Result<> RunJoinToken(const base::Context& ctx, const config::Config& cfg, store::Store& st,
                            const std::vector<std::string>& args, CommandIO io);

// The flags of the two commands, as their help lists them.
void PrintBootstrapFlags(std::ostream& out);
void PrintJoinTokenFlags(std::ostream& out);

// The person a join token is for: the account of `email`, or without one
// the deployment's first account.
base::Result<int64_t> JoinTokenOwner(const base::Context& ctx, store::Store& st, std::string_view email);

// The workspace's role "Administrator" (every permission) and group
// "Administrators", made when the workspace has none of that exact name.
base::Result<model::Role> EnsureAdminRole(const base::Context& ctx, store::Store& st, int64_t workspace_id);
base::Result<model::Group> EnsureAdminGroup(const base::Context& ctx, store::Store& st, int64_t workspace_id);

}  // namespace kuv::cmd::kuv
