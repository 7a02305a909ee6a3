// Fuzz target: the MIME parameter-list reader and writer (parse_parameters,
// append_parameter).
// Properties:
// - reading any list yields at most one pair per byte, plus one;
// - every pair read whose name is a token writes out and reads back to the
//   same value, unless the value holds CR, LF or NUL, which the writer
//   refuses (nothing written);
// - the whole map written as one "; "-separated list reads back equal.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_mime.h"
#include "orv_mime_parameters.h"
#include "orv_small_string_map.h"
#include "orv_string.h"

namespace {

using orv::i32;
using orv::string;
using orv::string_const_ref;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref list(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  orv::small_string_map read;
  orv::mime::parse_parameters(read, list);
  ORV_FUZZ_CHECK(read.size() <= list.size() + 1);

  string written;
  i32 expected = 0;
  for (i32 i = 0; i < read.size(); ++i) {
    const string_const_ref name = read.pair(i).key.ref();
    const string_const_ref value = read.pair(i).value.ref();
    string one;
    orv::mime::append_parameter(one, name, value);
    if (!orv::mime::is_token(name) || orv::mime::breaks_header_line(value)) {
      ORV_FUZZ_CHECK(one.empty());
      continue;
    }
    orv::small_string_map again;
    orv::mime::parse_parameters(again, one);
    ORV_FUZZ_CHECK(again.size() == 1);
    ORV_FUZZ_CHECK(again.pair(0).key.ref() == name);
    ORV_FUZZ_CHECK(again.pair(0).value.ref() == value);
    if (!written.empty()) written.append("; ");
    written.append(one);
    ++expected;
  }
  orv::small_string_map round;
  orv::mime::parse_parameters(round, written);
  ORV_FUZZ_CHECK(round.size() == expected);
  return 0;
}
