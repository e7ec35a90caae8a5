// What the link and the tools take from the program around them: its state
// folder and the folders where programs are looked for; and the standard
// output of the headless programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kuv::desktop {

// The installation's state folder, once recorded.
std::optional<std::filesystem::path> StateDir();
void SetStateDir(std::filesystem::path dir);

// The folder chosen for a workspace on this computer, from "workspace.json"
// in the state folder ({"folders":{"7":"/path"}}), loaded once per state
// folder; nothing when none is recorded, the record cannot be read, or the
// recorded path is not an existing folder now (links followed).
std::optional<std::filesystem::path> WorkspaceFolder(int64_t workspace);

// The folders of this program's PATH, in order, without repeats.
std::vector<std::filesystem::path> ProgramSearchFolders();

// Writes `line` and a line feed to standard output and flushes it, whole
// whichever threads write at once.
void WriteOutputLine(std::string_view line);

}  // namespace kuv::desktop
