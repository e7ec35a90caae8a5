// Text templates in the language of Go's text/template, the part of it that
// the server's own texts need: fields and map keys of the data, variables,
// if / else if / else, range (over lists and maps, with $ and .), with,
// pipelines, the comparison and logic functions (eq, ne, not, and, or), len
// and index, trim markers, configurable delimiters and a table of further
// functions. Data is JSON; a field or key the data lacks is an error rather
// than an empty text, so a misspelt name never renders as nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::texttmpl {

using Func = std::function<base::Result<base::Json>(const std::vector<base::Json>& args)>;

struct Options {
  std::string Left = "{{";
  std::string Right = "}}";
  std::map<std::string, Func> Funcs;
};

class Template {
 public:
  // Parses the text; a syntax error names the template, line and cause.
  static base::Result<Template> Parse(std::string name, std::string_view text, Options options = {});

  base::Result<std::string> Execute(const base::Json& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const std::map<std::string, Func>> funcs_;
};

}  // namespace kuv::texttmpl
