// orv_uuid.h: RFC 4122 UUIDs: the value, its 36-character text and random
// version 4 identifiers.
// Two sources: generate() draws from the shared uniform generator (for
// identifiers nobody gains by guessing, such as file and log names);
// create() draws from the system's secure source (for identifiers sent to
// servers, as the system's UuidCreate did).
// Thread: thread-safe.
// Errors: create() throws `orv::general_exception` when the system source
//   fails; only output growth can throw otherwise.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace orv {

struct uuid {
  u32 time_low = 0;
  u16 time_mid = 0;
  u16 time_hi_and_version = 0;
  u8 clock_seq_and_node[8] = {};

  // A version 4 UUID from the uniform generator.
  static uuid generate();
  // A version 4 UUID from the system's secure random source.
  static uuid create();
  // The 36-character text, lower case ("0123abcd-0045-4067-890a-0001020304ff").
  static string& append_text(string& out, const uuid& value);
  // The same in upper case.
  static string& append_text_upper(string& out, const uuid& value);
};

}  // namespace orv
