/*
 * Turns key names into the parameters of key events by way of two tables, a layout and a list of
 * editing commands. ParseKeyCombo looks a name up in the layout and fits it to the held modifiers;
 * DescribeKey turns the result into JSON and adds the commands of the shortcut. Both tables are
 * read through LoadBrowserAsset at first use and then kept for the life of the process, so a later
 * change of the override folder does not reach them.
 */
#include "shared/browser/keys.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "shared/browser/endpoint.h"

namespace kuv::desktop::browser {

namespace assets {
extern const std::string_view kInjectedScript;
extern const std::string_view kKeyboardLayout;
extern const std::string_view kEditingCommands;
}  // namespace assets

std::string_view BuiltInKeyboardLayout() { return assets::kKeyboardLayout; }
std::string_view BuiltInEditingCommands() { return assets::kEditingCommands; }
std::string_view BuiltInInjectedScript() { return assets::kInjectedScript; }

namespace fs = std::filesystem;

std::string LoadBrowserAsset(std::string_view name, std::string_view built_in) {
  const char* value = std::getenv("KUV_BROWSER_JS_DIR");
  if (value == nullptr) return std::string(built_in);
  std::string_view folder = value;
  // A blank value or one that is not UTF-8 counts as unset and prints nothing.
  if (!ValidUtf8(folder) || base::TrimSpace(folder).empty()) return std::string(built_in);
  fs::path file = fs::path(std::string(folder)) / std::string(name);
  std::error_code ec;
  std::string why;
  // Tested first because on Linux a directory can be opened as a file and fails only when read.
  if (fs::is_directory(file, ec)) {
    why = std::make_error_code(std::errc::is_a_directory).message();
  } else if (auto text = ReadWholeFile(file)) {
    if (ValidUtf8(*text)) {
      fmt::print(stderr, "browser: using {} from {}\n", name, file.string());
      return *text;
    }
    why = "it is not UTF-8 text";
  } else {
    // Relies on the errno left by the failed open; if that is 0, the line says the file does not
    // exist.
    why = std::error_code(errno == 0 ? ENOENT : errno, std::generic_category()).message();
  }
  fmt::print(stderr, "browser: {} could not be read from {} ({}); using the one built in\n", name, file.string(), why);
  return std::string(built_in);
}

namespace {

// True for one UTF-8 character, judged by comparing the length its first byte announces with the
// whole size. A two-byte "é" passes; "Enter" does not, as its E announces 1 byte out of 5.
bool OneCharacter(const std::string& s) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  return len == s.size();
}

std::optional<int64_t> Integer(const Json& v) {
  // Asked first, because is_number_integer is true for unsigned values too and one above INT64_MAX
  // would not fit the result. A number such as 13.0 is no integer here.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

using Table = std::unordered_map<std::string, KeyDescription>;

// A name that occurs more than once in the list keeps its last description, so the order
// BuildKeyboardLayout emits matters. A malformed layout gives an empty table, and then no key name
// resolves.
const Table& Layout() {
  static const Table table = [] {
    Table t;
    for (auto& [name, d] : BuildKeyboardLayout(LoadBrowserAsset("usKeyboardLayout.json", assets::kKeyboardLayout))) {
      t[name] = d;
    }
    return t;
  }();
  return table;
}

// All or nothing: a single entry of the wrong type empties the whole table, and keys are then sent
// without commands.
const std::unordered_map<std::string, std::vector<std::string>>& Commands() {
  static const auto table = [] {
    std::unordered_map<std::string, std::vector<std::string>> t;
    Json j = Json::parse(LoadBrowserAsset("macEditingCommands.json", assets::kEditingCommands), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return t;
    for (auto& [k, v] : j.items()) {
      if (!v.is_array()) return decltype(t){};
      std::vector<std::string> list;
      for (auto& c : v) {
        if (!c.is_string()) return decltype(t){};
        list.push_back(c.get<std::string>());
      }
      t[k] = std::move(list);
    }
    return t;
  }();
  return table;
}

// Unknown names add nothing and repeated ones change nothing. Control with Shift gives 2 | 8 = 10.
uint32_t Bits(const std::vector<std::string>& names) {
  uint32_t bits = 0;
  for (const auto& n : names) {
    if (n == "Alt") bits |= 1;
    if (n == "Control") bits |= 2;
    if (n == "Meta") bits |= 4;
    if (n == "Shift") bits |= 8;
  }
  return bits;
}

}  // namespace

// Lists each key under its code, then its aliases, then its plain and shifted characters. A code
// KeyA with key "a" and shiftKey "A" gives KeyA, a and A. One member of the wrong type makes the
// whole result empty; unknown members are passed over.
std::vector<std::pair<std::string, KeyDescription>> BuildKeyboardLayout(std::string_view text) {
  std::vector<std::pair<std::string, KeyDescription>> out;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  // nlohmann's objects are ordered by name: the codes in ascending byte order.
  for (auto& [code, def] : j.items()) {
    if (!def.is_object()) return {};
    KeyDescription d;
    d.Code = code;
    // Kept aside until all members are read, since the fallback and the shifted variant need the
    // finished description.
    std::optional<int64_t> without_location;
    std::optional<std::string> shift_key;
    std::optional<int64_t> shift_key_code;
    for (auto& [member, v] : def.items()) {
      if (member == "key") {
        if (!v.is_string()) return {};
        d.Key = v.get<std::string>();
      } else if (member == "keyCode" || member == "location") {
        auto n = Integer(v);
        if (!n) return {};
        (member == "keyCode" ? d.KeyCode : d.Location) = *n;
      } else if (member == "keyCodeWithoutLocation" || member == "shiftKeyCode") {
        if (v.is_null()) continue;
        auto n = Integer(v);
        if (!n) return {};
        (member == "shiftKeyCode" ? shift_key_code : without_location) = *n;
      } else if (member == "shiftKey" || member == "text") {
        if (v.is_null()) continue;
        if (!v.is_string()) return {};
        if (member == "text") {
          d.Text = v.get<std::string>();
        } else {
          shift_key = v.get<std::string>();
        }
      }
    }
    d.KeyCodeWithoutLocation = without_location.value_or(d.KeyCode);
    // A key of one character types itself, whatever the text member says; longer names such as
    // "Enter" keep the text given.
    if (OneCharacter(d.Key)) d.Text = d.Key;
    // Copied before Shifted is attached, so the aliases and the shifted variant carry no variant
    // of their own.
    KeyDescription plain = d;
    if (shift_key) {
      auto shifted = std::make_shared<KeyDescription>(plain);
      shifted->Key = *shift_key;
      shifted->Text = *shift_key;
      // Only KeyCode changes; KeyCodeWithoutLocation, the one DescribeKey sends, stays that of the
      // plain key.
      if (shift_key_code) shifted->KeyCode = *shift_key_code;
      d.Shifted = shifted;
    }
    out.emplace_back(code, d);
    static const std::map<std::string, std::vector<std::string>> kAliases = {{"ShiftLeft", {"Shift"}},
                                                                             {"ControlLeft", {"Control"}},
                                                                             {"AltLeft", {"Alt"}},
                                                                             {"MetaLeft", {"Meta"}},
                                                                             {"Enter", {"\n", "\r"}}};
    if (auto a = kAliases.find(code); a != kAliases.end()) {
      for (const auto& alias : a->second) out.emplace_back(alias, plain);
    }
    // Keys with a location, such as the keypad at 3, are reached by code or alias only. Otherwise
    // a keypad "1" could take the name "1" from the main key, as later entries replace earlier
    // ones.
    if (d.Location != 0) continue;
    // The key's own character keeps its shifted variant, so that "a" with
    // Shift held types "A".
    if (OneCharacter(d.Key)) out.emplace_back(d.Key, d);
    if (d.Shifted) {
      KeyDescription s = *d.Shifted;
      out.emplace_back(s.Key, s);
    }
  }
  return out;
}

std::vector<std::string> KeyboardLayoutNames() {
  std::vector<std::string> names;
  for (const auto& [name, d] : Layout()) names.push_back(name);
  return names;
}

// Text survives only when nothing or just Shift is held, since other modifiers make a shortcut and
// not typing. "a" with Shift gives key and text "A"; with Shift and Control the key is still "A"
// but the text is empty. An unknown name gives nothing.
std::optional<KeyDescription> ParseKeyCombo(std::string_view key_name, const std::vector<std::string>& held) {
  std::string name(key_name == "ControlOrMeta" ? "Meta" : key_name);
  const auto& table = Layout();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  KeyDescription copy = it->second;
  if (!held.empty()) {
    bool shift = std::find(held.begin(), held.end(), "Shift") != held.end();
    if (shift) {
      if (copy.Shifted) copy = KeyDescription(*copy.Shifted);
      if (held.size() > 1) copy.Text.clear();
    } else {
      copy.Text.clear();
    }
  }
  // The result describes one press, so the layout's variant is not passed on.
  copy.Shifted.reset();
  return copy;
}

// Reads ControlOrMeta as Meta, as ParseKeyCombo does for a key name, so it gives 4. DescribeKey
// does not do this for `held`, which must already use the plain modifier names.
uint32_t ModifierMask(const std::vector<std::string>& modifiers) {
  std::vector<std::string> named = modifiers;
  for (auto& m : named) {
    if (m == "ControlOrMeta") m = "Meta";
  }
  return Bits(named);
}

Json DescribeKey(bool key_down, const KeyDescription& key, const std::vector<std::string>& held) {
  if (!key_down) {
    return Json{{"type", "keyUp"},  {"modifiers", Bits(held)},
                {"key", key.Key},   {"windowsVirtualKeyCode", key.KeyCodeWithoutLocation},
                {"code", key.Code}, {"location", key.Location}};
  }
  std::string shortcut;
  // A fixed order, whatever the order in `held`, so that one combination has one spelling: Meta
  // and Shift held with KeyA look up "Shift+Meta+KeyA".
  for (const char* m : {"Shift", "Control", "Alt", "Meta"}) {
    if (std::find(held.begin(), held.end(), m) != held.end()) shortcut += std::string(m) + "+";
  }
  shortcut += key.Code;
  Json commands = Json::array();
  if (auto c = Commands().find(shortcut); c != Commands().end()) {
    // Copied, because the trailing colons are cut off before sending: "selectAll:" goes out as
    // "selectAll". The shared table must stay as it is.
    for (std::string command : c->second) {
      if (command.starts_with("insert")) continue;
      while (!command.empty() && command.back() == ':') command.pop_back();
      commands.push_back(command);
    }
  }
  // Without text the event goes out as rawKeyDown, which types no character; this is how the text
  // ParseKeyCombo cleared takes effect.
  return Json{{"type", key.Text.empty() ? "rawKeyDown" : "keyDown"},
              {"modifiers", Bits(held)},
              {"windowsVirtualKeyCode", key.KeyCodeWithoutLocation},
              {"code", key.Code},
              {"commands", commands},
              {"key", key.Key},
              {"text", key.Text},
              {"unmodifiedText", key.Text},
              {"autoRepeat", false},
              {"location", key.Location},
              {"isKeypad", key.Location == 3}};
}

}  // namespace kuv::desktop::browser
