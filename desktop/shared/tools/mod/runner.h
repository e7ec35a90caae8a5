// The tools this program serves: their versions, the one place a call is
// turned into the work of one tool, and the whole road of a call over its
// stream socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared/link/wire.h"
#include "shared/tools/mod/calltable.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

// Every tool of the link with the version of its arguments and answers,
// one definition for this program and the server (desktop/link-tools.json).
const std::map<std::string, int64_t>& LinkTools();
// The tools that this build answers, as the hello announces them.
std::map<std::string, int64_t> OfferedTools();

using AwaitedTool = std::function<boost::asio::awaitable<ToolResult>(nlohmann::json args)>;
// The browser tool's entry; until one is set, "browser" is neither offered
// nor answered.
void SetBrowserTool(AwaitedTool tool);

// Runs `body` on the blocking pool and waits for it without holding the
// caller's thread; a body that throws answers "the tool stopped before it
// finished".
boost::asio::awaitable<ToolResult> OnBlockingPool(std::function<ToolResult()> body);

boost::asio::awaitable<ToolResult> RunLocalTool(Request request);

// Lets `d` pass without holding the caller's thread.
boost::asio::awaitable<void> PauseFor(std::chrono::steady_clock::duration d);

// One call stream: open the stream socket, collect the request, answer it
// once per call identifier, write the answer. `table` defaults to the
// program's own.
boost::asio::awaitable<void> DispatchToolCall(std::string server, std::string credential, OpenRequest open,
                                              CallTable* table = nullptr);

}  // namespace kuv::desktop
