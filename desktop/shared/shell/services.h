// What the link and the tools take from the program around them: its state
// folder and the folders where programs are looked for.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kuv::desktop {

// The installation's state folder, once recorded.
std::optional<std::filesystem::path> StateDir();
void SetStateDir(std::filesystem::path dir);

// The folders of this program's PATH, in order, without repeats.
std::vector<std::filesystem::path> ProgramSearchFolders();

}  // namespace kuv::desktop
