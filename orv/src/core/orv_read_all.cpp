#include "orv_read_all.h"

#include <utility>

namespace orv {
namespace {

constexpr u64 unknown_size = 0x7FFFFFFFFFFFFFFFull;
constexpr i32 largest = 0x7FFFFFFF;
constexpr i32 step = 4096;

// Reads into the view until it is full or the source delivers nothing;
// returns the count.
i32 read_into(deserializer& source, array_ref<u8> into) {
  i32 done = 0;
  while (done < into.size()) {
    const u64 n = source.read(array_ref<u8>(into.data() + done, into.size() - done));
    if (n == 0) break;
    done += static_cast<i32>(n);
  }
  return done;
}

bool read_unknown_size(deserializer& source, array<u8>& bytes) {
  for (;;) {
    const i32 size = bytes.size();
    const i32 k = largest - size < step ? largest - size : step;
    if (k == 0) {
      // Exactly at the limit: only an empty source may end here.
      u8 one = 0;
      return source.read(array_ref<u8>(&one, 1)) == 0;
    }
    bytes.reserve(size + k);
    bytes.resize(size + k);
    const u64 n = source.read(array_ref<u8>(bytes.data() + size, k));
    bytes.resize(size + static_cast<i32>(n));
    if (n == 0) return true;
  }
}

}  // namespace

bool read_all(deserializer& source, array<u8>& out) {
  array<u8> bytes;
  const u64 remaining = source.remaining();
  bool complete = false;
  if (remaining == unknown_size) {
    complete = read_unknown_size(source, bytes);
  } else if (remaining <= static_cast<u64>(largest)) {
    bytes.reserve(static_cast<i32>(remaining));
    bytes.resize(static_cast<i32>(remaining));
    complete = read_into(source, bytes.ref()) == static_cast<i32>(remaining);
  }
  out = complete ? std::move(bytes) : array<u8>();
  return complete;
}

}  // namespace orv
