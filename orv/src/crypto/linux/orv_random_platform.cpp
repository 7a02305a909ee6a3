// The kernel random source on Linux: getrandom(2) without flags reads the
// same pool as /dev/urandom but needs no descriptor, and blocks only until
// that pool has been initialised once after boot.
#include "orv_random_platform.h"

#include <errno.h>
#include <sys/random.h>

#include "orv_check.h"

namespace orv::random::system_source {
namespace hidden {

void fill_with(read_function read, array_ref<u8> bytes) {
  u8* at = bytes.data();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  while (left > 0) {
    const long got = read(at, left, 0);
    // A signal arrived before any byte was copied: ask again.
    if (got < 0 && errno == EINTR) continue;
    // Any other failure, or a count the call never returns (none, or more
    // than asked for), would leave the caller without its bytes.
    if (got <= 0 || static_cast<std::size_t>(got) > left) throw_general_exception("getrandom()", ORV_HERE);
    // Reads above 256 bytes may be cut short by a signal: take what came.
    at += got;
    left -= static_cast<std::size_t>(got);
  }
}

}  // namespace hidden

namespace {

long read_kernel(void* buffer, std::size_t length, unsigned flags) {
  return static_cast<long>(getrandom(buffer, length, flags));
}

}  // namespace

void fill(array_ref<u8> bytes) {
  hidden::fill_with(read_kernel, bytes);
}

}  // namespace orv::random::system_source
