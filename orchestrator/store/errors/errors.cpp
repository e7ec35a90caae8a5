/*
 * Defines the single object behind each store error; including the header gives these constants
 * external linkage, which a namespace-scope const otherwise lacks.
 */
#include "store/errors/errors.h"

namespace kuv::store {

// This text ends wrapped messages such as "add workspace member: store: not found", so rewording
// it changes those too.
const base::Error ErrNotFound = base::Error::Sentinel("store: not found");
const base::Error ErrConflict = base::Error::Sentinel("store: conflict");
const base::Error ErrInUse = base::Error::Sentinel("store: in use");
const base::Error ErrExpired = base::Error::Sentinel("store: expired");
const base::Error ErrAnswering = base::Error::Sentinel("store: the conversation answers on another process");
const base::Error ErrHeld = base::Error::Sentinel("store: the conversation is held by another process");
// Separate from ErrPersonBusy, so identity alone tells which share is used up.
const base::Error ErrWorkspaceBusy = base::Error::Sentinel("store: the workspace runs as many turns as it may");
const base::Error ErrPersonBusy = base::Error::Sentinel("store: the person runs as many turns as they may");
const base::Error ErrNotOwner = base::Error::Sentinel("store: not the owner");
const base::Error ErrDocumentMove = base::Error::Sentinel("store: document cannot leave its brain");
const base::Error ErrNotAgentSkill = base::Error::Sentinel("store: skill not made by an agent");

}  // namespace kuv::store
