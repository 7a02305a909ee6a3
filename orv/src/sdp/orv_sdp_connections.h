// orv_sdp_connections.h: moving the connection lines of a description this
// system built itself up to session level before it is written as an offer
// or answer, so the usual body carries one session c= line. The connection
// that most media descriptions share moves up and those descriptions lose
// their own copy; when every stream is refused or on hold, the session
// connection becomes the hold address "IN IP4 0.0.0.0".
// Thread: works on a caller-owned document.
// Errors: only allocation can throw.
#pragma once

#include "orv_sdp_model.h"

namespace orv::sdp {

// In place; returns the description. Rules (connections compare as their
// three texts, byte for byte):
// - no media: nothing changes; one media description with exactly one
//   connection: it becomes the session connection;
// - otherwise, when any media description has no connection at all (it
//   relies on the session line), nothing changes;
// - otherwise the connection used by most media descriptions that have
//   exactly one, not counting refused ones (port "0") or ones on hold
//   ("0.0.0.0") as new candidates, becomes the session connection (on a tie
//   the one of the later media description); those descriptions drop their
//   copy, refused ones drop theirs, the others keep their own;
// - when no candidate is left, every description with exactly one
//   connection gives it up and the session connection (kept or moved up)
//   becomes "IN IP4 0.0.0.0"; when the session then still has no connection
//   (every description has two or more), nothing changes.
// Descriptions with two or more connections always keep them.
session_description& consolidate_connections(session_description& description);

}  // namespace orv::sdp
