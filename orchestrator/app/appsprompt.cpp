// The prompt's sections on the person's apps and on the app a conversation
// builds, with the numbered method of work that follows what the app's
// project carries.
#include <fmt/format.h>

#include "app/turninputs.h"
#include "base/text.h"

namespace kuv::app {

namespace {

// Lets AboutApp pass over a line that only draws a rule. The first mark seen fixes which one the
// rest must repeat: "- - -" counts three and passes, "--" counts two and fails, and "-*-" fails at
// its second mark. An empty line counts none, so it is no rule.
bool OnlyRule(std::string_view line) {
  // Three or more of one of "-", "*" or "_", blanks allowed between them.
  char mark = 0;
  int count = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t') continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// Finds a label whose colon sits inside the bold, as in "**Purpose:** keeps stock"; AboutApp then
// drops that whole line. In "**Purpose**: keeps stock" the scan stops at a star instead of a
// colon, so the line counts as text. So does "**Note: keep this**", where no closing mark follows
// the colon directly.
bool BoldLabel(std::string_view line) {
  for (std::string_view fence : {"**", "__"}) {
    if (!line.starts_with(fence)) continue;
    std::string_view rest = line.substr(2);
    size_t i = 0;
    while (i < rest.size() && rest[i] != '*' && rest[i] != '_' && rest[i] != ':') ++i;
    // A label needs at least one character before its colon. The size test stands before the
    // index, so a line that runs out without a colon is not read past its end.
    if (i == 0 || i >= rest.size() || rest[i] != ':') continue;
    if (rest.substr(i + 1).starts_with("**") || rest.substr(i + 1).starts_with("__")) return true;
  }
  return false;
}

// Takes one leading list or quote mark off a line that the caller has already trimmed, since the
// mark must be the first character. In "12) Orders" two digits and a ")" go and "Orders" stays,
// while "2024 plan" keeps its number because neither "." nor ")" follows it. Only the outer mark
// goes: "> - x" becomes "- x".
std::string WithoutListMark(std::string_view line) {
  if (!line.empty() && (line[0] == '-' || line[0] == '*' || line[0] == '+' || line[0] == '>')) {
    return std::string(base::TrimSpace(line.substr(1)));
  }
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // A line of digits alone, such as "12", has no character after them, so the bound is tested
  // before that character is read.
  if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
    return std::string(base::TrimSpace(line.substr(digits + 1)));
  }
  return std::string(line);
}

std::string Unmarked(std::string text) {
  for (std::string_view mark : {"**", "__", "`"}) {
    // The search resumes at the place of the cut, because the text behind it has moved there; one
    // step further on would miss the second pair in "****". Each turn shortens the text, so the
    // loop ends. Single stars and underscores stay, which keeps a name like stock_items whole.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  }
  return std::string(base::TrimSpace(text));
}

// Needs at least one item, because back() on an empty list is undefined; AppFolder tests for that
// before calling. One item comes back alone, two as "a and b", three as "a, b and c".
std::string AppspromptListed(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out + " and " + items.back();
}

// Unlike AppspromptListed this takes an empty list too, and gives an empty string for it.
std::string JoinedComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

}  // namespace

// Takes the first sentence of the first line that is plain text, for the app's entry in
// AppsSection. From "# Stock", a blank line and "- Tracks **parts**. Warns too." the heading and
// the blank are skipped, the list mark and the stars go, and "Tracks parts" is left. A description
// with no such line gives an empty string, which the caller leaves out.
std::string AboutApp(std::string_view description) {
  std::string line;
  for (const auto& raw : base::Split(description, "\n")) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.starts_with("#") || OnlyRule(t) || BoldLabel(t)) continue;
    line = Unmarked(WithoutListMark(t));
    // A line of marks alone, such as a single "-", passes the tests above but is empty once its
    // marks are gone, so the search moves on to the next line.
    if (!line.empty()) break;
  }
  if (line.empty()) return "";
  // The cut drops the full stop with the rest, and the line below does the same for a text that
  // ends in one. AppsSection puts its own ". Its records" behind this phrase, so a stop left here
  // would double. A stop at position 0 is not cut at, as nothing would remain.
  if (size_t stop = line.find(". "); stop != std::string::npos && stop > 0) line.resize(stop);
  if (line.ends_with(".")) line.pop_back();
  // Cutting to 119 leaves room for the ellipsis, so a text of 121 characters ends at no more than
  // 120. The limit counts runes and not bytes, so a character of several bytes is not split, and
  // the trim keeps a blank from standing before the ellipsis.
  if (base::RuneCount(line) > 120) line = std::string(base::TrimSpace(base::TruncateRunes(line, 119))) + "\u2026";
  return line;
}

// Without apps the section is empty, even when earlier or used is given. Otherwise the general
// rules come first, then the paragraphs on this conversation, then one entry for each app in the
// order given. The two paragraphs are tested separately, so both appear when both names are set.
std::string AppsSection(const std::vector<HeldApp>& apps, std::string_view earlier, std::string_view used,
                        std::string_view used_handle) {
  if (apps.empty()) return "";
  std::string text =
      "Small apps the person uses inside KUV. When the person asks for something an app does, find it with apps: the "
      "app's groups, then what one group can do, then that action in full, then call it. An action does it the way "
      "the app does, as the person. You can also reach an app's records directly with app_data, as far as the app "
      "allows, which each app below says: look at its tables first, and change records only when the person asked "
      "you to. An app whose records are out of reach is used through its actions.\n";
  if (!earlier.empty()) {
    text += "This conversation is an earlier one about " + std::string(earlier) +
            ". The app is changed in its current conversation, so you cannot change it here: when the person asks for "
            "a change, say so, and that Continue here, above the message box, makes this conversation the one that "
            "changes it.\n";
  }
  // The handle is read only here, so it matters only when used is not empty.
  if (!used.empty()) {
    text += "This conversation is about using " + std::string(used) + " (" + std::string(used_handle) +
            "): the person has it open beside this conversation and asks you to do things in it. Do them with its "
            "actions and its records as below, as the person, and say what you changed so they can see it in the "
            "app. How the app itself is made is changed only in its development, never here: when they ask for that, "
            "say so.\n";
  }
  // Each entry opens with its own line break. The text before the first one already ends in a
  // break, so a blank line sets the list apart, and the section ends without a trailing break. A
  // full entry reads "- stock: Stock (shared with them), Tracks parts. Its records: read only."
  for (const auto& a : apps) {
    text += "\n- " + a.App.Handle + ": " + a.App.Name;
    if (!a.Mine) text += " (shared with them)";
    if (auto about = AboutApp(a.App.Description); !about.empty()) text += ", " + about;
    // Only the two exact words open the records. Whatever else the field holds, the empty string
    // included, is told as out of reach, so a new level needs its own branch here.
    if (a.Records == "read") {
      text += ". Its records: read only.";
    } else if (a.Records == "records") {
      text += ". Its records: read and change.";
    } else {
      text += ". Its records: out of reach.";
    }
    if (a.Calls) text += " Its stored procedures and functions may be called.";
  }
  return text;
}

// Gives either nothing or text that ends in a blank line, so BuildingSection can put it between
// two paragraphs without a test of its own.
std::string AppFolder(const AppBuilding& b) {
  if (b.Folder.empty()) return "";
  std::string text = "Its files are in this folder on the person's computer:\n\n    " + b.Folder + "\n\n";
  // The guard also keeps the need of AppspromptListed for at least one item.
  if (!b.Readers.empty()) {
    text += "Read them, and any other file on the person's computer, with " + AppspromptListed(b.Readers) + ". ";
  }
  text +=
      "Change the app's files only with app_write_file, app_edit_file and app_delete_file: they hold its rules, and "
      "take the hash app_read_file gives.\n\n";
  return text;
}

// Collects the steps first and numbers them at the end, so a step left out leaves no gap. With no
// option set there are 10 steps; with Brain, Guided, Kit, Tools, Kinds and Looks all set there are
// 16. The order of the pushes is the order of the work, so a new step belongs where it is to be
// done.
std::string BuildingSteps(const AppBuilding& b) {
  std::vector<std::string> steps;
  // A brain adds to the method in two places: here it is read at the start of a turn, and the same
  // test further down adds the step that writes to it.
  if (!b.Brain.empty()) {
    steps.push_back(
        "Start every turn by reading the app as it is now with app_overview (its kinds of things and their fields, "
        "its screens, its versions), and what you know of it from its brain, " +
        b.Brain +
        ": search it with brain for what the request touches, and open what you find. Work from those, never from a "
        "guess about what is there.");
  } else {
    steps.push_back(
        "Start every turn by reading the app as it is now with app_overview (its kinds of things and their fields, "
        "its screens, its versions). Work from that, never from a guess about what is there.");
  }
  steps.push_back(
      "Every tool you build the app with has topics with its rules and examples. Open a tool's topics with tool_guide "
      "(tool_name) before using it for the first time in this conversation, and when a call is refused, read the "
      "topic it names before trying again.");
  // The two branches name different sources of rules, the guide's topics or the project's
  // AGENTS.md files. Later steps that point to a source must make the same choice, as the one on
  // KUV's tools does.
  if (b.Guided) {
    steps.push_back(
        "Before anything else, read the guide with app_guide: server/start and screens/start, and a topic before doing "
        "what it is about for the first time. Each topic comes with its related topics and when to follow each: "
        "follow the one that fits, rather than reading them all. The server is made only from the building blocks the "
        "guide shows: what is not in it is not how this app's server is built.");
  } else {
    steps.push_back(
        "Before changing anything, read AGENTS.md, server/AGENTS.md and web/AGENTS.md with app_read_file, and follow "
        "them.");
  }
  // Both are needed, because these steps name topics of the guide. An app with a kit but no guide
  // gets neither of them.
  if (b.Guided && !b.Kit.empty()) {
    steps.push_back("The screens start from this app's own kit: " + JoinedComma(b.Kit) +
                    ". Before the first screen read screens/foundations: the look's colours, type, spaces and sizes as "
                    "classes, and the steps the kit's own parts are spaced with, so that what you add sits exactly "
                    "like what is there. Whole pages are screens/compose, and which part does which job is "
                    "screens/components. Read screens/never before writing a screen: the mistakes that make a screen "
                    "look broken.");
    steps.push_back(
        "Everything on screen is the app's own: web/src/Root.tsx, which it all hangs from, the kit in web/src/kit, "
        "the look's stylesheet and every page and part. When the person's request needs it, change a part of the kit "
        "or write components and styles of the app's own, with the packages already in web/package.json: none can be "
        "added.");
  }
  if (!b.Tools.empty()) {
    steps.push_back("The app may use these of KUV's tools for what is outside it: " + JoinedComma(b.Tools) +
                    ". Its code reaches them with a.KUV.Tool and reaches nothing outside the app any other way. Read " +
                    (b.Guided ? "the guide's server/tools" : "CONTRACT.md, Using KUV's tools") +
                    " before the first call; app_overview lists the input each takes. One you hold yourself in this "
                    "conversation, try first, to see what it answers.");
  }
  steps.push_back("Draw the app's icon with app_icon once the plan is clear: one simple symbol of what it is for.");
  // With kinds there are three steps: the kinds, then what is not a kind, then the rule that
  // sorting and sums stay on the server. Without them one step describes the same work by hand,
  // from the tables to the screens.
  if (b.Kinds) {
    steps.push_back(
        "Make every kind of thing the plan names with app_new_kind, the ones others refer to first, and call app_run "
        "after each. It writes the table, the rules, the routes, your actions on it and its screens the right way at "
        "once; change what it made only where the plan needs more.");
    steps.push_back(
        "Then what the plan asks that is not a kind of thing (a rule, a summary, a dashboard, a report), as the guide "
        "shows: a function of the app, its route, its action, and its screen from the kit. Call app_run after each "
        "step.");
    steps.push_back(
        "A screen never sorts, filters, groups, counts or adds up records, not even one page of them: a list, a board "
        "and a calendar take the kind's grid route as their load, and a figure is worked out on the server. A kind "
        "made before kinds kept their grid in files of their own has no grid route: give it one with app_kind_grid "
        "before drawing its list, and move a screen that sorts or sums in the page onto it when you touch that "
        "screen.");
  } else {
    steps.push_back(
        "Work in steps the person can see: the tables, then one kind of record at a time through the server and onto "
        "its screen, and its actions (server/AGENTS.md), so whatever can be done on a screen can also be asked of you "
        "in any conversation. Call app_run after each step.");
  }
  // The advice to try a route with app_call stands in both branches, so a change to its wording
  // has to be made twice.
  if (b.Looks) {
    steps.push_back(
        "After a run, look at what changed with app_look before saying it works: a run can pass and a screen still "
        "show nothing. app_look says what the page reported and which calls failed, and the person's preview follows "
        "the screen you look at. Try a route with app_call before building its screen.");
  } else {
    steps.push_back("Try a route with app_call before building its screen.");
  }
  steps.push_back(
      "Every file of the server is checked against the app's rules when you write it, and the whole server when you "
      "run it, and once it has started the run reads every route a screen reads. What is refused says the line and "
      "what to use instead: do that, never something around it. A run that fails says why: fix that before going "
      "on.");
  steps.push_back(
      "Never change KUV's files (AGENTS.md names them: how the app knows who is using it, how it is built and "
      "served), and never add a sign-in, passwords or a list of users to manage: the people who use the app are "
      "decided in KUV, and the app is told who each one is.");
  if (!b.Brain.empty()) {
    steps.push_back("Keep what you learn in " + b.Brain +
                    " with brain_write as you go: after each step that matters (a kind made, a screen built, a rule "
                    "decided, something fixed), save a document under the category of the part of the app it is "
                    "about (a kind of thing, a screen, the look, the rules, what is left), whole and replacing what "
                    "was there, linked to the documents it relates to: what is built and how it fits, what was "
                    "decided and why, what is left. Delete a document that no longer holds. It is what keeps the "
                    "whole app in view when this conversation grows long, and in any later one.");
  }
  steps.push_back("When something does not behave, read app_logs.");
  steps.push_back(
      "Keep going until the plan is done, then say what the app can do and what they could ask for next. A later "
      "request to change the app is made the same way.");

  std::string text = "How to build it:\n";
  // The index starts at 0 and the numbers at 1. The fixed texts hold no line breaks, so each step
  // stays on its own numbered line.
  for (size_t i = 0; i < steps.size(); ++i) text += fmt::format("{}. {}\n", i + 1, steps[i]);
  return text;
}

// Goes from what the app is, to what it is made of and where its files are, to the plan, and last
// to the method. The plan goes in word for word between its tags. The text before AppFolder ends
// in a blank line and so does a folder text, so the plan starts a new paragraph either way.
std::string BuildingSection(const AppBuilding& b) {
  return "You are building " + b.Name +
         " for the person: an app that runs inside KUV, kept apart from the rest of their computer. They see it in a "
         "preview beside this conversation, and it changes each time you build it.\n\n"
         "It is made of a server in " +
         b.Server + ", its records in " + b.Database + " (write every migration in " + b.Database +
         "'s SQL), and screens in the " + b.Look + " look.\n\n" + AppFolder(b) +
         "The plan the person approved:\n\n<plan>\n" + b.Plan + "\n</plan>\n\n" + BuildingSteps(b);
}

}  // namespace kuv::app
