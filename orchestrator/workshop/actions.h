// Reaching a running app, and its actions: named operations with a JSON
// input that agents use as tools. The server asks the app for its list,
// calls one action or any route of the app, and keeps the last list in the
// app folder for when the app is not running. Every request carries the
// identity token in "X-KUV-Identity".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uniquefd.h"

namespace kuv::workshop {

// The socket of an app on a unix socket: the sockets folder joined with
// "<port>.sock".
std::string SocketFile(std::string_view sockets, int port);

// Where a running app answers HTTP: a loopback TCP port, or, with a sockets
// folder, the socket the port names.
struct Addr {
  int Port = 0;  // 0: the app is not running
  std::string Sockets;

  bool Running() const { return Port != 0; }
  // "http://127.0.0.1:<port>" or, on a socket, "http://app", then the path.
  std::string URL(std::string_view path) const;
  // A connection to the app.
  base::Result<base::UniqueFd> Dial(const base::Context& ctx) const;
};

struct ActionInfo {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Input;  // JSON Schema of the input as JSON text, or empty
  bool Changes = false;
  std::string Group;
};

void to_json(base::Json& j, const ActionInfo& a);

// What an app answered: its status and at most the first MiB of its body.
struct ActionAnswer {
  int Status = 0;
  std::string Body;
};

// What is wrong with an action, as a sentence; empty when it is sound.
std::string ActionProblem(std::string_view name, std::string_view title, std::string_view description,
                          std::string_view input, bool changes, std::string_view group);

// The app's sound actions in its order; the others are dropped.
base::Result<std::vector<ActionInfo>> FetchActions(const base::Context& ctx, const Addr& addr, std::string_view token);

// Calls the action with its input ("{}" when none is given).
base::Result<ActionAnswer> RunAction(const base::Context& ctx, const Addr& addr, std::string_view token,
                                     std::string_view name, std::string_view input);

// Any one request to the app, answered whatever its status.
base::Result<ActionAnswer> CallApp(const base::Context& ctx, const Addr& addr, std::string_view token,
                                   std::string_view method, std::string_view path, std::string_view body);

// Keeps the list in .kuv/actions.json of the app folder, owner-only.
base::Result<> SaveActions(const std::string& app_folder, const std::vector<ActionInfo>& actions);

// The kept list; empty when none was kept.
base::Result<std::vector<ActionInfo>> SavedActions(const std::string& app_folder);

}  // namespace kuv::workshop
