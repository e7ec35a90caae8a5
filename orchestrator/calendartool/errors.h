// The kinds of failure that every calendar source reports, each a fixed
// error that stays recognisable through any wrapping, so that the actions
// can tell a fault of the request from a failure of the service.
#pragma once

#include "base/error.h"

namespace kuv::calendartool {

extern const base::Error ErrNoEvent;      // "there is no such event"
extern const base::Error ErrNoCalendar;   // "there is no such calendar"
extern const base::Error ErrChanged;      // "the event has changed since it was read"
extern const base::Error ErrReadOnly;     // "this calendar is a published link: ..."
extern const base::Error ErrUnreachable;  // "the calendar server could not be reached"
extern const base::Error ErrRefused;      // "the calendar server refused the sign-in"
extern const base::Error ErrForbidden;    // "the calendar server does not let this account do that"
// One event of a calendar could not be read; the others still are.
extern const base::Error ErrUnreadable;  // "an event could not be read"

}  // namespace kuv::calendartool
