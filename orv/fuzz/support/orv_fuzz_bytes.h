// orv_fuzz_bytes.h: byte comparisons of the fuzz targets' round-trip checks.
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"

namespace orv::fuzzing {

inline bool same_bytes(array_const_ref<u8> a, array_const_ref<u8> b) {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// INTEGER contents compared by value: both as the writer would write them
// (minimal form), since a reader may keep the form it was given.
inline bool same_integer_value(array_const_ref<u8> a, array_const_ref<u8> b) {
  array<u8> x;
  array<u8> y;
  asn1::write_integer_contents(x, a);
  asn1::write_integer_contents(y, b);
  return same_bytes(x.ref(), y.ref());
}

}  // namespace orv::fuzzing
