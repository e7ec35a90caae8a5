#include "workshop/catalog.h"

namespace kuv::workshop {

using base::Fail;
using base::Json;
using base::Result;

Result<Look> LookFromJson(const Json& j) {
  if (!j.is_object()) return Fail("a look is not an object");
  Look l;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json& v = it.value();
    if (v.is_null()) continue;
    auto text = [&](std::string& out) -> Result<> {
      if (!v.is_string()) return Fail(fmt::format("{} is not a string", it.key()));
      out = v.get<std::string>();
      return {};
    };
    Result<> r;
    if (key == "key") {
      r = text(l.Key);
    } else if (key == "name") {
      r = text(l.Name);
    } else if (key == "summary") {
      r = text(l.Summary);
    } else if (key == "layout") {
      r = text(l.Layout);
    } else if (key == "order") {
      if (!v.is_number_integer()) return Fail("order is not a whole number");
      l.Order = v.get<int>();
    } else if (key == "dark") {
      if (!v.is_boolean()) return Fail("dark is not a boolean");
      l.Dark = v.get<bool>();
    } else if (key == "preview") {
      l.Preview = v;
    }
    if (!r) return Fail(r.error());
  }
  return l;
}

const std::vector<Engine>& Engines() {
  static const std::vector<Engine> kEngines = {
      {"mariadb", "MariaDB", "Light, quick and widely used. A sound choice for almost any app."},
      {"postgres", "PostgreSQL", "Very strict about keeping data correct, with room to grow into complex questions."},
      {"sqlite", "SQLite", "One file, kept by KUV beside the app. Simple and quick for an app a few people use."},
  };
  return kEngines;
}

const Engine* EngineOf(std::string_view key) {
  for (const Engine& e : Engines()) {
    if (key == e.Key) return &e;
  }
  return nullptr;
}

}  // namespace kuv::workshop
