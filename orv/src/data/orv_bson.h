// orv_bson.h: BSON (bsonspec.org, version 1.1) for JSON values
// (orv_json.h): the contact caches keep object values as BSON files, saved
// by replacing the file whole.
//
// Writing maps null to 0x0A, strings to 0x02, arrays to 0x04 (keys "0",
// "1", ...), objects to 0x03 (members in key order), booleans to 0x08,
// integers to 0x10 when they fit 32 bits and to 0x12 otherwise, doubles to
// 0x01. A key holding a NUL byte cannot be written (the key would end
// early and the document would read back as something else): encoding then
// fails and appends nothing.
//
// Reading takes doubles, strings, embedded documents (objects), arrays (the
// keys are ignored, the values appended in order), ObjectIds (24 upper-case
// hex digits), booleans (any byte but 0 is true), UTC date-times (whole
// seconds, truncated toward zero), null, int32 and int64. Any other type
// (binary, regular expression, code, timestamp, decimal128, min and max key
// ...) stores null under its key and ends its enclosing document early,
// successfully. Malformed bytes (short input, bad lengths, a missing zero
// byte, a value overrunning its document) fail the read; what was stored
// before the failing element stays. A repeated key keeps the later value.
// Documents nest at most `max_depth` (512) deep, in writing and in reading.
//
// Thread: reentrant.
// Errors: bad input is no error (false); output growth past the byte-array
//   limit throws "Requested capacity too large"; file failures give false.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_json.h"
#include "orv_types.h"

namespace orv::filesystem2 {
class path;
}  // namespace orv::filesystem2

namespace orv::bson {

inline constexpr i32 max_depth = 512;

// Appends the document of an object value. Any other kind, a key with a NUL
// byte or nesting beyond max_depth appends nothing and returns false.
[[nodiscard]] bool encode(array<u8>& out, const json::object& value);
// Makes `out` an empty object, then reads one document from the start of
// the bytes into it; bytes after the document are ignored.
[[nodiscard]] bool parse(array_const_ref<u8> bytes, json::object& out);

// Encodes an object value and stores it by replacing the file whole
// (orv::filesystem2::write_file_replacing). False when the value cannot be
// encoded (another kind, a key with a NUL byte, nesting too deep): the file
// is then not touched; false when the write fails: the old file stays.
[[nodiscard]] bool save(const filesystem2::path& file, const json::object& value);
// Reads the whole file: false with `out` untouched when it cannot be read;
// otherwise as parse() over its bytes (an empty file gives an empty object
// and false).
[[nodiscard]] bool load(const filesystem2::path& file, json::object& out);

namespace hidden {

// Appends one document for an array or object value (an empty document for
// any other kind); false for a NUL in a key or nesting beyond max_depth,
// with the output then holding a partial document.
[[nodiscard]] bool write_document(array<u8>& out, const json::object& value, i32 depth);
// Appends one element: type, key, value.
[[nodiscard]] bool write_element(array<u8>& out, string_const_ref key, const json::object& value, i32 depth);
// Reads one document from the front of `view` into `target` and advances
// the view past it.
[[nodiscard]] bool read_document(array_const_ref<u8>& view, json::object& target, i32 depth);

}  // namespace hidden
}  // namespace orv::bson
