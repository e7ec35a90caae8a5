/*
 * Builds the table of functions that a template calls by name to write source code. Each one gets
 * its arguments already evaluated as JSON, checks their number and types itself, and answers a
 * wrong one with an error rather than converting it.
 */
#include "texttmpl/codefuncs.h"

#include <vector>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::texttmpl {

std::string GoQuote(std::string_view text) { return base::Quote(text); }

std::string TsQuote(std::string_view text) {
  std::string out;
  base::AppendJsonString(out, text);
  return out;
}

namespace {

base::Result<std::string> OneText(const char* name, const std::vector<base::Json>& args) {
  if (args.size() != 1 || !args[0].is_string()) {
    return base::Fail(base::Errorf("{} takes one text", name));
  }
  return args[0].get<std::string>();
}

}  // namespace

std::map<std::string, Func> CodeFuncs() {
  std::map<std::string, Func> funcs;
  funcs["goquote"] = [](const std::vector<base::Json>& args) -> base::Result<base::Json> {
    auto text = OneText("goquote", args);
    if (!text) return base::Fail(text.error());
    return GoQuote(*text);
  };
  funcs["tsquote"] = [](const std::vector<base::Json>& args) -> base::Result<base::Json> {
    auto text = OneText("tsquote", args);
    if (!text) return base::Fail(text.error());
    return TsQuote(*text);
  };
  funcs["join"] = [](const std::vector<base::Json>& args) -> base::Result<base::Json> {
    // A null list passes as an empty one: the loop below runs zero times and the result is an
    // empty text. Items are not converted, so ["a", 1] fails, while ["a", "b"] with the separator
    // ", " gives "a, b".
    if (args.size() != 2 || !args[1].is_string() || !(args[0].is_array() || args[0].is_null())) {
      return base::Fail("join takes a list of texts and a separator");
    }
    const std::string sep = args[1].get<std::string>();
    std::string out;
    bool first = true;
    for (const base::Json& item : args[0]) {
      if (!item.is_string()) return base::Fail("join takes a list of texts and a separator");
      if (!first) out += sep;
      out += item.get<std::string>();
      first = false;
    }
    return out;
  };
  return funcs;
}

}  // namespace kuv::texttmpl
