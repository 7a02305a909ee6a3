#include "orv_rc4.h"

#include "orv_memory.h"

namespace orv {

void rc4::set_key(array_const_ref<u8> key) noexcept {
  ORV_ASSERT(key.size() >= 1);
  for (i32 k = 0; k < 256; ++k) s[k] = static_cast<u8>(k);
  u8 jj = 0;
  for (i32 k = 0; k < 256; ++k) {
    jj = static_cast<u8>(jj + s[k] + key[k % key.size()]);
    const u8 held = s[k];
    s[k] = s[jj];
    s[jj] = held;
  }
  i = 0;
  j = 0;
}

void rc4::process(array_ref<u8> data) noexcept {
  u8 ii = i, jj = j;
  for (u8& byte : data) {
    ii = static_cast<u8>(ii + 1);
    jj = static_cast<u8>(jj + s[ii]);
    const u8 held = s[ii];
    s[ii] = s[jj];
    s[jj] = held;
    byte ^= s[static_cast<u8>(s[ii] + s[jj])];
  }
  i = ii;
  j = jj;
}

void rc4::clear() noexcept {
  hidden::wipe(s, sizeof(s));
  i = 0;
  j = 0;
}

}  // namespace orv
