/*
 * Answers page commands on settings stores, each a JSON object held in open_ under a numeric id.
 * Loading puts a store there, filled from its file or from its defaults, and later commands find
 * it by that id and work on the copy in memory. After changing the values, set, delete, clear and
 * reset pass the whole store to Write. One mutex guards open_ and next_, and Run holds it through
 * its file work, so commands run one after another.
 */
#include "personal/core/stores.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "personal/core/commandargs.h"

#include "personal/core/places.h"

namespace kuv::personal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::expected<int64_t, std::string> Rid(const std::string& command, const json& args) {
  // A missing id and one of another type are refused alike: the string "1" is not converted to 1.
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer())
    return std::unexpected(ArgumentError(command, "rid", "expected an integer"));
  return it->get<int64_t>();
}

}  // namespace

bool ValidStoreName(std::string_view name) {
  // The characters allowed below would let "." and ".." through, and both name folders, so they
  // are refused by name.
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name) {
    // With no slash allowed, the name joined to the folder stays directly inside it. Written as
    // ASCII ranges, the test does not depend on the locale.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

SettingsStores::SettingsStores(std::function<std::optional<fs::path>()> folder) : folder_(std::move(folder)) {}

std::expected<fs::path, std::string> SettingsStores::FileOf(const std::string& name) const {
  // The folder is asked for on each call, so nothing here remembers an earlier answer. An empty
  // function counts as no folder.
  auto folder = folder_ ? folder_() : std::nullopt;
  if (!folder) return std::unexpected("this computer gives the application no configuration folder");
  return *folder / name;
}

json SettingsStores::ReadFile(const std::string& name, const json& defaults) const {
  auto file = FileOf(name);
  if (!file) return defaults;
  auto text = ReadText(*file);
  if (!text) return defaults;
  // A file that is not a JSON object reads as the defaults, as a missing one.
  auto doc = base::ParseSortedJsonValue(*text);
  return doc.is_object() ? doc : defaults;
}

std::expected<void, std::string> SettingsStores::Write(const Store& store) const {
  auto file = FileOf(store.name);
  // Without a folder there is nothing to write to, and the change counts as done in memory.
  if (!file) return {};
  if (auto made = MakePrivateFolders(file->parent_path()); !made) {
    return std::unexpected(fmt::format("the settings could not be kept: {}", made.error()));
  }
  // Strings may hold bytes that are not UTF-8. With the replace handler dump writes a replacement
  // character for them, where the default handler would throw.
  auto written = WriteFileAtomically(*file, store.values.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written) return std::unexpected(fmt::format("the settings could not be kept: {}", written.error()));
  return {};
}

std::expected<json, std::string> SettingsStores::Run(const std::string& command, const json& args) {
  std::lock_guard lock(mu_);
  if (command == "load" || command == "get_store") {
    auto name = TextArgument(command, args, "path");
    if (!name) return std::unexpected(name.error());
    if (!ValidStoreName(*name)) {
      return std::unexpected(
          fmt::format("a settings store is named by a plain file name of letters, digits, \".\", \"-\" and \"_\"; "
                      "\"{}\" is not one",
                      *name));
    }
    // A name has at most one open store, so two pages loading it share the values. The options of
    // a second load are not looked at.
    for (const auto& [rid, store] : open_) {
      if (store.name == *name) return json(rid);
    }
    // get_store only looks among the open stores: it answers null even when a file of that name
    // exists.
    if (command == "get_store") return json(nullptr);
    json defaults = json::object();
    if (auto options = args.find("options"); options != args.end() && options->is_object()) {
      if (auto d = options->find("defaults"); d != options->end()) {
        if (!d->is_object()) return std::unexpected(ArgumentError(command, "options.defaults", "expected an object"));
        defaults = *d;
      }
    }
    // Defaults stand in for the whole file and are not merged into it: with defaults
    // {"sidebar":true} and a file {"zoom":2}, only zoom is present. Loading writes nothing.
    Store store{*name, ReadFile(*name, defaults), defaults};
    // Ids only count up, so a closed store's id is not handed to another store.
    const int64_t rid = next_++;
    open_.emplace(rid, std::move(store));
    return json(rid);
  }
  static const char* const kOnAStore[] = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                          "keys", "values", "entries", "length", "reload", "save"};
  // Checked before the id, so that an unknown command is named as such even when its arguments are
  // bad too.
  if (std::find(std::begin(kOnAStore), std::end(kOnAStore), command) == std::end(kOnAStore)) {
    return std::unexpected(fmt::format("Command {} not found", command));
  }
  auto rid = Rid(command, args);
  if (!rid) return std::unexpected(rid.error());
  auto it = open_.find(*rid);
  if (it == open_.end()) return std::unexpected(fmt::format("resource id {} is invalid", *rid));
  Store& store = it->second;
  auto changed = [&]() -> std::expected<json, std::string> {
    if (auto w = Write(store); !w) return std::unexpected(w.error());
    return json(nullptr);
  };
  if (command == "keys" || command == "values" || command == "entries") {
    json out = json::array();
    // The default json object keeps its keys sorted, so keys, values and entries list in the same
    // order.
    for (const auto& [key, value] : store.values.items()) {
      if (command == "keys") out.push_back(key);
      if (command == "values") out.push_back(value);
      if (command == "entries") out.push_back(json::array({key, value}));
    }
    return out;
  }
  if (command == "length") return json(store.values.size());
  if (command == "clear") {
    store.values = json::object();
    return changed();
  }
  if (command == "reset") {
    store.values = store.defaults;
    return changed();
  }
  if (command == "reload") {
    // Takes what the file holds now and drops values that differ in memory. Nothing is written
    // back.
    store.values = ReadFile(store.name, store.defaults);
    return json(nullptr);
  }
  if (command == "save") return changed();
  auto key = TextArgument(command, args, "key");
  if (!key) return std::unexpected(key.error());
  if (command == "get") {
    auto v = store.values.find(*key);
    // An absent key and a key set to null both answer null; has tells them apart.
    return v == store.values.end() ? json(nullptr) : *v;
  }
  if (command == "has") return json(store.values.contains(*key));
  if (command == "delete") {
    // Deleting an absent key changes nothing, so the file is not rewritten.
    if (store.values.erase(*key) == 0) return json(false);
    if (auto w = Write(store); !w) return std::unexpected(w.error());
    return json(true);
  }
  // set
  auto value = args.find("value");
  if (value == args.end()) return std::unexpected(ArgumentError(command, "value", "missing"));
  store.values[*key] = *value;
  return changed();
}

std::expected<json, std::string> SettingsStores::Close(const json& args) {
  auto rid = Rid("close", args);
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lock(mu_);
  if (open_.erase(*rid) == 0) return std::unexpected(fmt::format("resource id {} is invalid", *rid));
  return json(nullptr);
}

}  // namespace kuv::personal
