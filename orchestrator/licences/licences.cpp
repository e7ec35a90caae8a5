/*
 * Turns the generated JSON text into a sorted vector of components, and single components back
 * into JSON. `Build` stops at the first malformed entry, so its caller gets the whole list or an
 * error, not a part of it. `All` keeps the result of one `Build` over the compiled-in text in a
 * function-local static, so a failure is kept just as a list is.
 */
#include "licences/licences.h"

#include <algorithm>
#include <mutex>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::licences {

// Compiled in from the source the build generates.
extern const std::string_view kGeneratedComponents;

namespace {

// A missing key and a value that is not a string both read as empty: {"version": 2} gives "", not
// an error.
std::string Text(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Json ToJson(const Component& c) {
  base::Json out = base::Json::object();
  out["name"] = c.Name;
  if (!c.Version.empty()) out["version"] = c.Version;
  out["part"] = c.Part;
  if (!c.Licence.empty()) out["licence"] = c.Licence;
  if (!c.Text.empty()) out["text"] = c.Text;
  if (!c.URL.empty()) out["url"] = c.URL;
  if (!c.Note.empty()) out["note"] = c.Note;
  return out;
}

base::Result<std::vector<Component>> Build(std::string_view generated) {
  auto read = base::ReadJson(generated);
  if (!read) return base::Fail(base::Wrap("read the generated component list", read.error()));
  const base::Json list = std::move(*read);
  if (!list.is_array())
    return base::Fail(base::Error("read the generated component list: the text is not a JSON list"));
  std::vector<Component> out;
  for (const base::Json& entry : list) {
    if (!entry.is_object()) {
      return base::Fail(base::Error("read the generated component list: an entry is not a JSON object"));
    }
    out.push_back(Component{.Name = Text(entry, "name"),
                            .Version = Text(entry, "version"),
                            .Part = Text(entry, "part"),
                            .Licence = Text(entry, "licence"),
                            .Text = Text(entry, "text"),
                            .URL = Text(entry, "url")});
  }
  // Lowered names put "apple" before "Boost"; by raw bytes the capital would come first. Entries
  // equal in both keys may land in either order, since std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const Component& a, const Component& b) {
    if (a.Part != b.Part) return a.Part < b.Part;
    return base::AsciiLower(a.Name) < base::AsciiLower(b.Name);
  });
  return out;
}

const base::Result<std::vector<Component>>& All() {
  static const base::Result<std::vector<Component>> built = Build(kGeneratedComponents);
  return built;
}

}  // namespace kuv::licences
