/*
 * Defines the one shared error value for a closed queue.
 */
#include "queue/queue.h"

namespace kuv::queue {

const base::Error ErrClosed = base::Error::Sentinel("queue: closed");

}  // namespace kuv::queue
