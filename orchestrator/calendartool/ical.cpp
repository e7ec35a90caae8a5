/*
 * Wraps libical so that callers get owned strings, snapshots of child pointers and one shared
 * handle per calendar. Text enters through ParseCalendar or PropertyFromLine and leaves through
 * WriteCalendar or the value readers, which copy libical's buffers and free them at once. Pointers
 * returned by Children, Properties and First are borrowed from the component, whereas a property
 * from PropertyFromLine belongs to the caller until it is added. The entry points that parse or
 * create run Init first.
 */
#include "calendartool/ical.h"

#include <mutex>

#include "base/text.h"

namespace kuv::calendartool {

namespace {

// libical stops the program on a parse error only when told to; make sure it
// never is.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Works in a single pass, so an escaped backslash followed by n yields a backslash and the letter
// n, not a line break. A lone backslash at the end is kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += (n == 'n' || n == 'N') ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<Calendar> ParseCalendar(std::string_view text) {
  Init();
  // libical needs text ending in a zero byte, which a string_view doesn't promise.
  std::string copy(text);
  icalcomponent* root = icalparser_parse_string(copy.c_str());
  if (root == nullptr) return base::Fail("it holds no calendar object");
  if (icalcomponent_isa(root) != ICAL_VCALENDAR_COMPONENT) {
    // Several objects come back inside an XROOT; the first calendar counts.
    icalcomponent* cal = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
    if (cal == nullptr) {
      icalcomponent_free(root);
      return base::Fail("it holds no VCALENDAR");
    }
    // Detaching comes before freeing, because freeing the root also frees the children still
    // inside it. Further calendars in the text go with the root.
    icalcomponent_remove_component(root, cal);
    icalcomponent_free(root);
    root = cal;
  }
  return Calendar(root, icalcomponent_free);
}

Calendar NewCalendar() {
  Init();
  return Calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT), icalcomponent_free);
}

// The _r form hands over a buffer that the caller must free; it is copied first so that the result
// doesn't depend on libical's memory.
base::Result<std::string> WriteCalendar(icalcomponent* cal) {
  char* text = icalcomponent_as_ical_string_r(cal);
  if (text == nullptr) return base::Fail("the writer gave nothing");
  std::string out(text);
  icalmemory_free_buffer(text);
  return out;
}

// Lists direct children only. libical keeps its iteration position inside the component, so
// collecting the pointers first lets callers add or remove children while they walk the list.
std::vector<icalcomponent*> Children(icalcomponent* c, icalcomponent_kind kind) {
  std::vector<icalcomponent*> out;
  if (c == nullptr) return out;
  for (icalcomponent* k = icalcomponent_get_first_component(c, kind); k != nullptr;
       k = icalcomponent_get_next_component(c, kind)) {
    out.push_back(k);
  }
  return out;
}

std::vector<icalproperty*> Properties(icalcomponent* c, icalproperty_kind kind) {
  std::vector<icalproperty*> out;
  if (c == nullptr) return out;
  for (icalproperty* p = icalcomponent_get_first_property(c, kind); p != nullptr;
       p = icalcomponent_get_next_property(c, kind)) {
    out.push_back(p);
  }
  return out;
}

icalproperty* First(icalcomponent* c, icalproperty_kind kind) {
  return c == nullptr ? nullptr : icalcomponent_get_first_property(c, kind);
}

// Removing a property only detaches it, so it is freed separately. Pointers to properties of this
// kind obtained earlier are invalid afterwards.
void RemoveAll(icalcomponent* c, icalproperty_kind kind) {
  for (icalproperty* p : Properties(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

// The component takes ownership of the property, so the caller must not free it afterwards.
void Add(icalcomponent* c, icalproperty* p) {
  if (p != nullptr) icalcomponent_add_property(c, p);
}

std::string RawValue(icalproperty* p) {
  if (p == nullptr) return "";
  char* v = icalproperty_get_value_as_string_r(p);
  if (v == nullptr) return "";
  std::string out(v);
  icalmemory_free_buffer(v);
  return out;
}

std::string TextValue(icalproperty* p) { return Unescape(RawValue(p)); }

std::string TextOf(icalcomponent* c, icalproperty_kind kind) { return TextValue(First(c, kind)); }

// libical renders the parameter whole, as in TZID=Europe/Berlin, and the part after the first
// equals sign is kept. Quotes are dropped only as a pair around the value, so a caller writing it
// back into a line has to quote it again where needed.
std::string ParamOf(icalproperty* p, icalparameter_kind kind) {
  if (p == nullptr) return "";
  icalparameter* param = icalproperty_get_first_parameter(p, kind);
  if (param == nullptr) return "";
  char* text = icalparameter_as_ical_string_r(param);
  if (text == nullptr) return "";
  std::string whole(text);
  icalmemory_free_buffer(text);
  auto eq = whole.find('=');
  std::string v = eq == std::string::npos ? whole : whole.substr(eq + 1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// An explicit VALUE parameter outranks the type libical holds for the value. It is upper-cased so
// that callers can compare with "DATE" whichever case the calendar used.
std::string ValueType(icalproperty* p) {
  if (p == nullptr) return "";
  std::string given = ParamOf(p, ICAL_VALUE_PARAMETER);
  if (!given.empty()) return base::AsciiUpper(given);
  icalvalue* v = icalproperty_get_value(p);
  if (v == nullptr) return "";
  const char* name = icalvalue_kind_to_string(icalvalue_isa(v));
  return name == nullptr ? "" : std::string(name);
}

icalproperty* PropertyFromLine(const std::string& line) {
  Init();
  return icalproperty_new_from_string(line.c_str());
}

// Reverses Unescape, except that carriage returns are dropped, so a CRLF pair becomes one escaped
// line break. A raw line break left in the text would end the content line early.
std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace kuv::calendartool
