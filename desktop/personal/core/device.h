// What the server is told about this installation and this computer: the
// device id kept in "device.json", the machine profile rebuilt on every
// request, and both together with the workspace's folder and time zone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuv::personal {

struct MachineEnv {
  std::string os;
  std::string arch;
  std::string name;
  std::string shell;
  std::string path_separator;
  bool case_sensitive_paths = true;
  std::string line_ending;
  std::string home;
  std::vector<std::string> has;
  std::vector<std::string> missing;
};

// The processor this program was built for: "x86_64", "aarch64", ...
std::string_view BuildArch();

// The well-known programs the profile looks for, in the order it lists them.
const std::vector<std::string>& ProfileTools();

// The device id in `state`/device.json (trimmed), or a fresh 32-digit
// lowercase hex id written there 0600 (when there is a state folder).
std::string LoadDeviceId(const std::optional<std::filesystem::path>& state);

// The profile tools found (present) or not found (!present) as regular
// files, links followed, in `folders`.
std::vector<std::string> ToolsOnPath(const std::vector<std::filesystem::path>& folders, bool present);

// The profile from the environment, with `folders` as the search path.
MachineEnv CollectMachineEnv(const std::vector<std::filesystem::path>& folders);

// Members in the profile's own order.
nlohmann::ordered_json MachineEnvJson(const MachineEnv& env);

// The system time zone's name: TZ (without a leading ':'), else the part
// of the /etc/localtime link below "zoneinfo/", else /etc/timezone.
std::optional<std::string> SystemTimeZone(const std::filesystem::path& root = "/");

// {"device_id", "machine", "timezone"?, "working_folder"?}, keys sorted.
nlohmann::json DescribeComputer(const std::string& device_id, const std::optional<std::filesystem::path>& folder,
                                const std::optional<std::string>& timezone, const MachineEnv& env);

// The folder chosen on this computer for a workspace, when there is one.
using FolderLookup = std::function<std::optional<std::filesystem::path>(int64_t workspace)>;

// What a phone's chat turn is told of this computer, as the window's own
// turns are: its device id (from "device.json" in `state`), the workspace's
// folder, the time zone and the machine profile.
nlohmann::json PhoneTurnContext(const std::filesystem::path& state, const FolderLookup& folder, int64_t workspace);

}  // namespace kuv::personal
