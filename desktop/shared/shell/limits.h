// The resource limits that bind a script started for an agent.
#pragma once

namespace kuv::desktop {

// Sets, soft and hard alike, 2 GiB of address space, 600 s of processor time
// and 512 MiB of file size, in that order, passing over a limit the system
// refuses. Meant for a child between fork and exec: it only calls
// setrlimit, so it is safe there, and it binds the child and what it starts.
void LimitSkillScript() noexcept;

}  // namespace kuv::desktop
