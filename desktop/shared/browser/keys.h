// Everything the program knows about keys: a keyboard layout that turns a
// key name ("a", "Enter", "KeyA", "Shift") into the description Chromium
// expects, the macOS editing commands a shortcut triggers, the parameters
// of one Input.dispatchKeyEvent, and the modifier bits of input events.
// The tables are Playwright's US layout and editing commands, built in; a
// folder named by KUV_BROWSER_JS_DIR can replace them with files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/cdp.h"

namespace kuv::desktop::browser {

struct KeyDescription {
  std::string Key;
  std::string Code;
  std::string Text;
  int64_t KeyCode = 0;
  int64_t KeyCodeWithoutLocation = 0;
  int64_t Location = 0;
  std::shared_ptr<KeyDescription> Shifted;  // only in the layout's code entries
};

// The file `name` of the override folder when one is set and the file can
// be read, else `built_in`; either way a line on standard error says which
// when the folder is set.
std::string LoadBrowserAsset(std::string_view name, std::string_view built_in);

std::optional<KeyDescription> ParseKeyCombo(std::string_view key_name, const std::vector<std::string>& held_modifiers);
Json DescribeKey(bool key_down, const KeyDescription& key, const std::vector<std::string>& held_modifiers);
uint32_t ModifierMask(const std::vector<std::string>& modifiers);

// The names the layout resolves, for tests.
std::vector<std::string> KeyboardLayoutNames();

// The built-in texts.
std::string_view BuiltInKeyboardLayout();
std::string_view BuiltInEditingCommands();
std::string_view BuiltInInjectedScript();

// Builds a layout table from a layout text, as the process's is built.
std::vector<std::pair<std::string, KeyDescription>> BuildKeyboardLayout(std::string_view text);

}  // namespace kuv::desktop::browser
