// The memory flag of one turn: raised by the `remember` tool and by tool
// calls made with wrong arguments, it tells the distiller after the turn
// which notes to rewrite and what the assistant asked to remember.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace kuv::agent {

struct MemoryFlag {
  bool raised = false;
  std::vector<std::string> scopes;  // "user", "workspace"; no repeats, in the order first named
  std::string hint;                 // one entry a line

  // Raises the flag; "person" adds the scope "user", "workspace" adds
  // "workspace"; a non-blank note joins the hint.
  void Raise(std::string_view word, std::string_view note);
};

// The `remember` call's arguments {scope, note} (malformed counts as empty)
// raised on the flag.
void NoteMemoryFlag(MemoryFlag& flag, std::string_view args);

// A call answered "bad_arguments": the workspace note is to learn how the
// tool is used. Nothing without a flag.
void FlagToolMistake(MemoryFlag* flag, const tool::Result& result, const tool::Schema& schema);

}  // namespace kuv::agent
