// A control group of its own for a caged program and everything it starts,
// holding them together to a number of tasks (processes and threads), so a
// program that starts processes or threads without end fails alone instead
// of taking the computer's.
//
// The groups are made under "kuv-cages" at the top of the hierarchy that
// has the pids controller: the pids hierarchy of cgroup v1, or cgroup v2
// where its top may hand the controller down. Elsewhere (a computer whose
// control groups the server may not change, as in most containers run on
// cgroup v2) no group is made and the number is not held.
#pragma once

#include <cstdint>
#include <string>

namespace kuv::workshop::taskgroup {

// Empty when groups can be made here, else the sentence saying why not.
std::string Unavailable();

// Makes a group of this process's own that holds `tasks` tasks; empty when
// none can be made. Groups left by processes gone are removed on the way.
std::string Make(std::uint64_t tasks);

// Puts the calling process in the group; false when it could not.
bool Join(const std::string& group);

// Removes the group once its tasks are gone, waiting a little for the last
// of them to end.
void Remove(const std::string& group);

}  // namespace kuv::workshop::taskgroup
