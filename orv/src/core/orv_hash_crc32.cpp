#include "orv_hash_crc32.h"

#include "orv_word_access.h"

namespace orv::hash {
namespace {

// table[i] is the reflected CRC of the byte i; table[k][i] (k > 0) advances
// table[k-1][i] by one zero byte, so four bytes are folded per step
// ("slicing by four"). Computed at compile time and kept as read-only data.
struct crc_tables {
  u32 t[4][256];
};

constexpr crc_tables make_tables() {
  crc_tables tables{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tables.t[0][i] = c;
  }
  for (int k = 1; k < 4; ++k) {
    for (u32 i = 0; i < 256; ++i) {
      const u32 previous = tables.t[k - 1][i];
      tables.t[k][i] = (previous >> 8) ^ tables.t[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr crc_tables kTables = make_tables();

}  // namespace

u32 crc32::update(u32 state, const void* bytes, i32 length) noexcept {
  const auto* p = static_cast<const u8*>(bytes);
  i32 n = length;
  while (n >= 4) {
    state ^= orv::hidden::load_le32(p);
    state = kTables.t[3][state & 0xFFu] ^ kTables.t[2][(state >> 8) & 0xFFu] ^ kTables.t[1][(state >> 16) & 0xFFu] ^
            kTables.t[0][state >> 24];
    p += 4;
    n -= 4;
  }
  while (n-- > 0) state = (state >> 8) ^ kTables.t[0][(state ^ *p++) & 0xFFu];
  return state;
}

}  // namespace orv::hash
