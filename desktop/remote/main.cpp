// kuv-remote-host: the desktop program's remote-access service without its
// window. The page's commands arrive on standard input, one JSON object a
// line ({"cmd":"remote_pair_pin","pin":"01234"}); each is answered on
// standard output, in order, with {"ok":value} or {"error":text}, and every
// "remote" event of the page leaves there as {"event":object}. The
// service's own lines go to standard error. The relay is KUV_RELAY_URL's;
// a phone's chat turn names this computer by the device id given. The
// program ends when its input ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handshake/pairing.h"
#include "shared/remote/service.h"
#include "shared/shell/services.h"

namespace {

namespace remote = kuv::desktop::remote;

void Emit(std::string_view line) { kuv::desktop::WriteOutputLine(line); }

std::string Refusal(std::string_view why) {
  return nlohmann::json{{"error", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answer of one line of input.
std::string Answer(remote::RemoteShared& service, const std::string& line, const std::string& gateway) {
  auto call = nlohmann::json::parse(line, nullptr, false);
  if (!call.is_object()) return Refusal("a line that is not a JSON object");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return Refusal("a line without the text `cmd`");
  const auto& name = cmd->get_ref<const std::string&>();
  if (!remote::IsRemoteCommand(name)) return Refusal(fmt::format("no remote command `{}`", name));
  auto answer = remote::RunRemoteCommand(service, name, call, gateway);
  if (!answer) return Refusal(answer.error());
  return nlohmann::ordered_json{{"ok", std::move(*answer)}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace);
}

int Usage() {
  std::fputs("usage: kuv-remote-host --state DIR --gateway URL --name NAME --device ID\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> state, gateway, name, device;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag(argv[i]);
    std::optional<std::string>* slot = flag == "--state"     ? &state
                                       : flag == "--gateway" ? &gateway
                                       : flag == "--name"    ? &name
                                       : flag == "--device"  ? &device
                                                             : nullptr;
    if (slot == nullptr) return Usage();
    *slot = argv[i + 1];
  }
  if (argc % 2 == 0 || !state || !gateway || !name || !device) return Usage();

  std::error_code ec;
  std::filesystem::create_directories(*state, ec);
  remote::RemoteShared service(std::filesystem::path(*state) / "remote-phones.json", *name, [id = *device](int64_t) {
    return nlohmann::json{{"device_id", id}};
  });
  if (const auto& why = service.Unavailable()) {
    std::fputs(remote::UnavailableLine(*why).c_str(), stderr);
    return 1;
  }
  service.Start([](const remote::RemoteStatus& status) {
    Emit(fmt::format(R"({{"event":{}}})", remote::RemoteStatusJson(status)));
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Emit(Answer(service, line, *gateway));
  }
  // The relay task and the phone sessions run detached to the end of the
  // process, as in the desktop program; nothing of theirs is waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
