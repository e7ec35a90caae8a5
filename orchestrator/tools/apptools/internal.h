// What the files of this package share: how an app tool is declared, and
// the makers of each tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/tool.h"
#include "tools/apptools/apptools.h"

namespace kuv::tools::apptools::internal {

struct Declared {
  std::string Name;
  std::string FriendlyName;
  std::string Narration;
  std::string_view Risk;
  std::string Description;  // the guide pointer is added
  std::string Input;        // JSON Schema text
  tool::Display Shown;
  std::vector<tool::Topic> Topics;
};
tool::Schema Declare(Declared d);

// {"type":"object","properties":{}}
std::string NoInput();

// The text member `key` of a call's arguments; empty when missing or not
// text.
std::string TextMember(const Json& args, const char* key);

tool::Tool Files(std::shared_ptr<Workshop> ws);
tool::Tool ReadFile(std::shared_ptr<Workshop> ws);
tool::Tool WriteFile(std::shared_ptr<Workshop> ws);
tool::Tool EditFile(std::shared_ptr<Workshop> ws);
tool::Tool DeleteFile(std::shared_ptr<Workshop> ws);
tool::Tool RunApp(std::shared_ptr<Workshop> ws);
tool::Tool ChangeStructure(std::shared_ptr<Workshop> ws);
tool::Tool Logs(std::shared_ptr<Workshop> ws);
tool::Tool Overview(std::shared_ptr<Workshop> ws);
tool::Tool NewKind(std::shared_ptr<Workshop> ws, const workshop::Blueprint& blueprint);
tool::Tool KindGrid(std::shared_ptr<Workshop> ws);
tool::Tool GuideTool(std::shared_ptr<Workshop> ws);
tool::Tool CallTool(std::shared_ptr<Workshop> ws);
tool::Tool Icon(std::shared_ptr<Workshop> ws);
tool::Tool LookTool(std::shared_ptr<Workshop> ws);

}  // namespace kuv::tools::apptools::internal
