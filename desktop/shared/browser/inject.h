// The page script that creates the automation object window.__kuvInjected:
// Playwright's injected script (built in, or from the override folder)
// wrapped so that it constructs its InjectedScript with this program's
// options.
#pragma once

#include <string>

namespace kuv::desktop::browser {

std::string InjectedScriptSource();

}  // namespace kuv::desktop::browser
