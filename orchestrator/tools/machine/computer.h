// The tools an agent uses on the person's own computer. The server declares
// them, checks what it can before sending (the terminal's command policy,
// documents and pictures it reads itself) and sends every call through the
// link to the chat application, which carries it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cmdpolicy/policy.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "tools/machine/machines.h"

namespace kuv::tools::machine {

// The answer limit of an ordinary call.
inline constexpr size_t kAnswerLimit = 4u << 20;
// The largest file the chat application sends for reading here, and the
// answer limit of the call that fetches it: its Base64 form and room for
// the rest of the answer.
inline constexpr size_t kMostFile = 50u << 20;
inline constexpr size_t kFileAnswerLimit = (kMostFile + 2) / 3 * 4 + 65536;

// The tools, in order; either argument may be null (then only the
// declarations are of use).
std::vector<tool::Tool> Tools(Machines* machines, Reader* reader);

// Tool name -> whether the device offers it: its last announcement names
// the tool at exactly the version this server speaks. Empty when nothing is
// known of the device.
std::map<std::string, bool> Offers(Machines* machines, int64_t user_id, std::string_view device_id);

// Replaces the loadout's terminal, if it has one, with one held to the
// policy whose calls go out as the owner's.
void BindTerminal(Machines* machines, const tool::Owner& owner, tool::Loadout& loadout, cmdpolicy::Policy policy);

// The browser tool's handler alone.
tool::Handler Browse(Machines* machines);

// The call's arguments with "workspace" and "conversation" set as the
// server knows them (an agent instance's conversation is its number
// negated); arguments that are not an object go unchanged.
std::string Stamped(const tool::Call& call);

// The handler that sends calls of a tool to the computer.
tool::Handler Dispatch(Machines* machines, std::string tool_name, size_t limit, std::string reason);

// The terminal's check before a call goes out: the refusal, or empty.
std::string CheckTerminal(const cmdpolicy::Policy& policy, std::string_view args);

}  // namespace kuv::tools::machine
