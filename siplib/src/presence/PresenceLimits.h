// PresenceLimits.h: the caps on what peers can make a Presence hold.
// NOTIFY bodies come from any watched party and from the resource list
// server; without these a peer could grow the model without bound. A cut
// keeps what came first and drops the rest; each kind of cut is logged once
// per document (Presence.h). The XML reader itself stops at 256 nested
// elements and expands no entity declarations (orv_xml_tree.h).
#pragma once

#include "orv_types.h"

namespace PresenceLimits {

// PIDF documents of URIs that no entry names; the oldest arrival is dropped
// for a new one.
inline constexpr orv::i32 kUnwatchedDocuments = 1024;
// Watchers stored per watcher list (one resource of one account); further
// new watcher ids are dropped.
inline constexpr orv::i32 kWatchersPerList = 4096;
// multipart/related bodies inside one another (RFC 4662 section 5: an RLMI
// body carries further RLMI bodies for nested lists); deeper ones are
// ignored.
inline constexpr orv::u32 kMultipartNesting = 4;
// Parts read of one multipart body; the rest are ignored.
inline constexpr orv::i32 kMultipartParts = 1024;
// Lists and entries of one account's resource-lists document, counted in
// document order; those beyond are left out of the merge.
inline constexpr orv::i32 kListEntriesPerAccount = 10000;

}  // namespace PresenceLimits
