// The store's errors: single values that every caller tests by identity
// through any number of wrappings (base::Is), never by their text.
#pragma once

#include "base/error.h"

namespace kuv::store {

// A one-row read that finds nothing; an update or delete of a missing row;
// a write refused because what it refers to does not exist.
extern const base::Error ErrNotFound;  // "store: not found"
// A duplicate key, or a change made on top of a version that is no longer
// the live one.
extern const base::Error ErrConflict;  // "store: conflict"
// A delete refused because other rows still refer to the row.
extern const base::Error ErrInUse;  // "store: in use"
// Claiming a parked approval after its expiry.
extern const base::Error ErrExpired;  // "store: expired"
// A turn refused: another live process runs one in the conversation.
extern const base::Error ErrAnswering;  // "store: the conversation answers on another process"
// A turn or a hold refused: another live process holds the conversation
// (it compacts it).
extern const base::Error ErrHeld;  // "store: the conversation is held by another process"
// A new run beyond its workspace's or its person's share of live turns,
// counted over every live process.
extern const base::Error ErrWorkspaceBusy;  // "store: the workspace runs as many turns as it may"
extern const base::Error ErrPersonBusy;     // "store: the person runs as many turns as they may"
// Claiming a parked approval that belongs to another person or workspace.
extern const base::Error ErrNotOwner;  // "store: not the owner"
// Saving a brain document under a brain other than its own.
extern const base::Error ErrDocumentMove;  // "store: document cannot leave its brain"
// An agent learning into a skill that people made.
extern const base::Error ErrNotAgentSkill;  // "store: skill not made by an agent"

}  // namespace kuv::store
