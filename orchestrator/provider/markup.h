// Tool calls that a model writes into its answer text as markup instead of
// the structured field. The scanner stands between the streamed text and
// the event stream: ordinary text passes at once, the few bytes that could
// begin a marker are held back, a block's text is collected unseen, and a
// block becomes tool calls when its closing marker arrives.
//
//   <｜｜DSML｜｜tool_calls>
//   <｜｜DSML｜｜invoke name="get_weather">
//   <｜｜DSML｜｜parameter name="city" string="true">Paris</｜｜DSML｜｜parameter>
//   </｜｜DSML｜｜invoke>
//   </｜｜DSML｜｜tool_calls>
//
// (The bars are U+FF5C FULLWIDTH VERTICAL LINE.)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr std::string_view kMarkupOpen = "<\uff5c\uff5cDSML\uff5c\uff5ctool_calls>";
inline constexpr std::string_view kMarkupClose = "</\uff5c\uff5cDSML\uff5c\uff5ctool_calls>";
inline constexpr std::string_view kMarkupInvoke = "<\uff5c\uff5cDSML\uff5c\uff5cinvoke name=\"";
inline constexpr std::string_view kMarkupInvokeEnd = "</\uff5c\uff5cDSML\uff5c\uff5cinvoke>";
inline constexpr std::string_view kMarkupParam = "<\uff5c\uff5cDSML\uff5c\uff5cparameter name=\"";
inline constexpr std::string_view kMarkupParamEnd = "</\uff5c\uff5cDSML\uff5c\uff5cparameter>";

// One scanner per stream; calls are numbered "markup_1", "markup_2", ...
// across all blocks of the stream.
class MarkupScanner {
 public:
  struct Output {
    std::string Text;             // to show now (may be empty)
    std::vector<ToolCall> Calls;  // completed by this chunk, in order
  };

  Output Push(std::string_view chunk);

  // What the scanner still holds at the end of the stream: inside an
  // unfinished block the opening marker, the block's text and the held-back
  // bytes; outside a block the held-back bytes.
  std::string Remainder() const;

  // The calls of one block's text (without its markers).
  std::vector<ToolCall> ParseBlock(std::string_view block);

 private:
  std::string pending_;
  bool in_block_ = false;
  std::string block_;
  int64_t calls_ = 0;
};

// Parameter name to value, read from the text of one call after its name.
std::map<std::string, base::Json> ParseMarkupParams(std::string_view body);

// A parameter's value: the text as written when the attributes hold
// string="true"; otherwise the trimmed text read as one JSON value, or the
// text as written when it does not read.
base::Json CoerceMarkupValue(std::string_view value, std::string_view attributes);

}  // namespace kuv::provider
