/*
 * Renders two Markdown texts from templates kept here as raw strings. GuideWords turns a spec and
 * the catalog into one JSON object, and either renderer takes that object, so a single call of it
 * serves both texts. Each renderer parses its template on first use and keeps the outcome, then
 * passes it to Render, which hands back a parse error or the result of filling the template.
 */
#include "workshop/apptexts.h"

#include "texttmpl/template.h"
#include "workshop/project.h"

namespace kuv::workshop {

using base::Fail;
using base::Json;
using base::Result;

namespace {

// The names in double braces are keys of the object GuideWords builds, so a key renamed there must
// be renamed here and in the template below.
constexpr const char* kReadme = R"(# {{.Name}}

This app is made with KUV and is part of it: KUV builds it, runs it and opens it for the people who may use it. It is not run on its own.

- `server/` is its server, in {{.Server.Name}}.
- `web/` is its screens, in React, in the {{.Look.Name}} look.
- Its records are kept in {{.DatabaseName}}.

What the server promises KUV is in `CONTRACT.md`.
)";

// The dash in a tag such as {{- end}} eats the line break before it. Each protected path thus
// takes exactly one line, and the Blank look's paragraph leaves no gap for other looks.
constexpr const char* kAgents = R"(# {{.Name}}

This app has a server in {{.Server.Name}} (`server/`), screens in React (`web/`) in the {{.Look.Name}} look, and its records in **{{.DatabaseName}}**. Write every migration in {{.DatabaseName}}'s SQL.
{{- if eq .Look.Layout "blank"}}

The Blank look has no frame: the menu, the app's name and whatever else the person wants around the screens are the app's own, made in `web/src/parts/Frame.tsx` from the kit's parts. Until that file exists the screens have no menu. The guide's topic `screens/layout` says how.
{{- end}}

Read the guide before changing anything: `app_guide` with `server/start` and `screens/start`, then a topic before doing for the first time what it is about. `CONTRACT.md` is what the server promises KUV (who is asking, errors) and must stay true.

The app runs inside KUV and only there. Nobody signs in to it: KUV decides who may use it and tells the server who each request is from. It has no internet and reaches nothing of the computer but its own folder and its database.

## These files are KUV's, and are not changed

They are how the app knows who is using it, how it is built and served, and the building blocks of its server.
{{range .Protected}}
- `{{.}}`
{{- end}}

Everything else is the app's own, its screens above all: `web/src/Root.tsx`, which everything on screen hangs from, the kit the screens start from (`web/src/kit/`), the look's stylesheet and every page and part. Change any of it as the person asks, and add components and styles of the app's own. The packages in `web/package.json` are all there is: none can be added.

## How to work

1. Make every kind of thing the plan names with `app_new_kind`, the ones others refer to first.
2. Then make what the plan asks that is not a kind of thing, as the guide shows.
3. Run the app after each step. When a run fails, fix what it names before going on.
)";

// Takes the parse result unchecked, so a template that did not parse gives its error on every
// call.
Result<std::string> Render(const Result<texttmpl::Template>& parsed, const Json& words) {
  if (!parsed) return Fail(parsed.error());
  return parsed->Execute(words);
}

}  // namespace

Json GuideWords(const Spec& spec, const Catalog& catalog) {
  Json look = Json::object();
  // Without a look the value stays an empty object, not null.
  if (spec.Look != nullptr) {
    look = Json{{"Key", spec.Look->Key},     {"Name", spec.Look->Name},     {"Summary", spec.Look->Summary},
                {"Order", spec.Look->Order}, {"Layout", spec.Look->Layout}, {"Dark", spec.Look->Dark}};
  }
  // An engine key the lookup does not know gives an empty DatabaseName, not an error.
  const Engine* engine = EngineOf(spec.Database);
  return Json{{"Name", spec.Name},
              {"Handle", spec.Handle},
              {"Look", look},
              {"Database", spec.Database},
              {"Server", Json{{"Key", catalog.Server.Key}, {"Name", catalog.Server.Name}}},
              {"DatabaseName", engine != nullptr ? engine->Name : ""},
              {"Protected", ProtectedList(catalog.Server, catalog.Screens)}};
}

Result<std::string> RenderReadme(const Json& words) {
  // Initialised once, even with several threads calling, and read-only afterwards.
  static const auto parsed = texttmpl::Template::Parse("readme", kReadme);
  return Render(parsed, words);
}

Result<std::string> RenderAgents(const Json& words) {
  static const auto parsed = texttmpl::Template::Parse("agents", kAgents);
  return Render(parsed, words);
}

}  // namespace kuv::workshop
