// orv_read_all.h: reading everything a byte source holds into one array.
// A source that tells its size (remaining()) is read into an array of
// exactly that size, and must deliver exactly that many bytes; a source that
// cannot tell (remaining() = 0x7FFFFFFFFFFFFFFF) is read in 4096-byte steps,
// the array growing to exactly what was delivered, until a read delivers
// nothing. More than 0x7FFFFFFF bytes fail.
// Thread: as the source.
// Errors: a failure gives false and an empty array (the storage used so far
//   is wiped and freed); exceptions of the source pass through.
#pragma once

#include "orv_array.h"
#include "orv_serializer.h"
#include "orv_types.h"

namespace orv {

// Replaces `out` with everything the source delivers; false (and `out`
// empty) when the source delivered other than it announced or too much.
[[nodiscard]] bool read_all(deserializer& source, array<u8>& out);

}  // namespace orv
