/*
 * Builds one script text that runs the injected script inside an immediately called function,
 * whose own `module` object catches the exports, and stores the object constructed from them on
 * window.
 */
#include "shared/browser/inject.h"

#include "shared/browser/keys.h"

namespace kuv::desktop::browser {

std::string InjectedScriptSource() {
  std::string script = LoadBrowserAsset("injectedScript.js", BuiltInInjectedScript());
  constexpr std::string_view kOptions =
      R"({"browserName":"chromium","customEngines":[],"isUnderTest":false,"isUtilityWorld":false,)"
      R"("sdkLanguage":"javascript","shouldPrependErrorPrefix":false,"stableRafCount":1,)"
      R"("testIdAttributeName":"data-testid"})";
  // The local `module` must come before the script, which fills in its exports.
  std::string out = "window.__kuvInjected = (() => {\n  const module = {};\n";
  out += script;
  out += "\n  return new (module.exports.InjectedScript())(globalThis, ";
  out += kOptions;
  out += ");\n})();";
  return out;
}

}  // namespace kuv::desktop::browser
