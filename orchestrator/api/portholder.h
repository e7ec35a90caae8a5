// Who holds a TCP port of this computer, so that a start that finds its
// address taken can say by whom instead of only that it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kuv::api {

struct PortHolder {
  pid_t PID = 0;
  std::string Command;  // its command line, arguments joined by blanks
  std::string Program;  // the program file it runs
  std::string Folder;   // its working folder
};

// The process listening on `port` (any local address), when this one may
// look at it: the system shows the sockets of everyone, but the owners of
// sockets only to the same user (or root).
std::optional<PortHolder> FindPortHolder(int port);

// "pid 123 (nc -l 8080)", or "another program" when none could be named.
std::string Describe(const std::optional<PortHolder>& holder);

}  // namespace kuv::api
