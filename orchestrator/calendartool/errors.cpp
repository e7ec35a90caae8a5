/*
 * Gives each failure kind its one definition. The texts open longer messages, as in "there is no
 * such calendar: ...", so they stay lower case without a full stop. They are set at start-up, so
 * no other file's static initialiser may read them.
 */
#include "calendartool/errors.h"

namespace kuv::calendartool {

const base::Error ErrNoEvent = base::Error::Sentinel("there is no such event");
const base::Error ErrNoCalendar = base::Error::Sentinel("there is no such calendar");
const base::Error ErrChanged = base::Error::Sentinel("the event has changed since it was read");
const base::Error ErrReadOnly =
    base::Error::Sentinel("this calendar is a published link: it can be read and never changed");
const base::Error ErrUnreachable = base::Error::Sentinel("the calendar server could not be reached");
const base::Error ErrRefused = base::Error::Sentinel("the calendar server refused the sign-in");
const base::Error ErrForbidden = base::Error::Sentinel("the calendar server does not let this account do that");
const base::Error ErrUnreadable = base::Error::Sentinel("an event could not be read");

}  // namespace kuv::calendartool
