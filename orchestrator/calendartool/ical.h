// A thin layer over libical's reader and writer: a parsed calendar object
// owned by a shared handle, and the few ways the tool reads and writes its
// components and properties.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::calendartool {

// A parsed VCALENDAR; the components and properties inside it live as long
// as the handle.
using Calendar = std::shared_ptr<icalcomponent>;

// The text decoded as one calendar object; the reader's complaint otherwise.
base::Result<Calendar> ParseCalendar(std::string_view text);
// A new, empty VCALENDAR.
Calendar NewCalendar();
// The whole object as iCalendar text.
base::Result<std::string> WriteCalendar(icalcomponent* cal);

std::vector<icalcomponent*> Children(icalcomponent* c, icalcomponent_kind kind);
std::vector<icalproperty*> Properties(icalcomponent* c, icalproperty_kind kind);
icalproperty* First(icalcomponent* c, icalproperty_kind kind);
void RemoveAll(icalcomponent* c, icalproperty_kind kind);
// Adds the property; a null one (a line that did not read) adds nothing.
void Add(icalcomponent* c, icalproperty* p);

// The value as written in iCalendar text (escapes kept); empty for none.
std::string RawValue(icalproperty* p);
// The value with the iCalendar text escapes undone.
std::string TextValue(icalproperty* p);
// The text of the first property of that kind, or empty.
std::string TextOf(icalcomponent* c, icalproperty_kind kind);
// The first value of a parameter, unquoted; empty when absent.
std::string ParamOf(icalproperty* p, icalparameter_kind kind);
// "DATE", "DATE-TIME", ...: the VALUE parameter or the value's own type.
std::string ValueType(icalproperty* p);

// A property read from one content line ("DTSTART;TZID=Europe/Berlin:2025...");
// null when it does not read.
icalproperty* PropertyFromLine(const std::string& line);
// Text escaped as an iCalendar TEXT value.
std::string EscapeText(std::string_view text);

}  // namespace kuv::calendartool
