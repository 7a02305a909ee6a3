#include "orv_key_derivation_function_argon2.h"

#include "orv_check.h"
#include "orv_hash_blake2b.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv::key_derivation_function {
namespace {

constexpr i32 block_bytes = 1024;
constexpr i32 slices = 4;

void put_le32(hash::blake2b& engine, u32 value) {
  u8 bytes[4];
  orv::hidden::store_le32(bytes, value);
  engine.put(bytes);
}

using orv::hidden::load_le64;
using orv::hidden::store_le64;

// The variable-length hash H'^T of RFC 9106 section 3.3: BLAKE2b of
// LE32(T) || input when T <= 64; otherwise 32-byte halves of a chain of
// 64-byte digests V1, V2, ... and a last digest of the remaining length.
class long_hash {
 public:
  explicit long_hash(i32 length) : length_(length), engine_(length < 64 ? length : 64) {
    put_le32(engine_, static_cast<u32>(length_));
  }

  hash::blake2b& input() noexcept { return engine_; }

  // Writes T bytes and makes the object ready for the next input.
  void finish(u8* out) {
    hash::blake2b::result v = engine_.finish();
    if (length_ <= 64) {
      __builtin_memcpy(out, v.data, static_cast<std::size_t>(length_));
    } else {
      i32 remaining = length_;
      hash::blake2b chain(64);
      while (remaining > 64) {
        __builtin_memcpy(out, v.data, 32);
        out += 32;
        remaining -= 32;
        if (remaining > 64) v = chain.put(v.ref()).finish();
      }
      hash::blake2b last(remaining);
      hash::blake2b::result tail = last.put(v.ref()).finish();
      __builtin_memcpy(out, tail.data, static_cast<std::size_t>(remaining));
      orv::hidden::wipe(tail.data, sizeof(tail.data));
    }
    orv::hidden::wipe(v.data, sizeof(v.data));
    put_le32(engine_, static_cast<u32>(length_));
  }

 private:
  i32 length_;
  hash::blake2b engine_;
};

inline u64 rotate_right(u64 x, int n) noexcept {
  return (x >> n) | (x << (64 - n));
}

// BLAKE2b's mixing with the multiplications of BlaMka (RFC 9106 section 3.6).
inline u64 add_multiply(u64 x, u64 y) noexcept {
  return x + y + 2 * (x & 0xFFFFFFFF) * (y & 0xFFFFFFFF);
}

inline void mix(u64& a, u64& b, u64& c, u64& d) noexcept {
  a = add_multiply(a, b);
  d = rotate_right(d ^ a, 32);
  c = add_multiply(c, d);
  b = rotate_right(b ^ c, 24);
  a = add_multiply(a, b);
  d = rotate_right(d ^ a, 16);
  c = add_multiply(c, d);
  b = rotate_right(b ^ c, 63);
}

// The permutation P over sixteen words.
inline void permute(u64& v0, u64& v1, u64& v2, u64& v3, u64& v4, u64& v5, u64& v6, u64& v7, u64& v8, u64& v9, u64& v10,
                    u64& v11, u64& v12, u64& v13, u64& v14, u64& v15) noexcept {
  mix(v0, v4, v8, v12);
  mix(v1, v5, v9, v13);
  mix(v2, v6, v10, v14);
  mix(v3, v7, v11, v15);
  mix(v0, v5, v10, v15);
  mix(v1, v6, v11, v12);
  mix(v2, v7, v8, v13);
  mix(v3, v4, v9, v14);
}

// next ^= G(x, y): R = x ^ y, P over the eight rows of sixteen words, then
// over the eight columns (word pairs 2i, 2i+1 of every row), result R ^ P(R).
void compress(const u64* x, const u64* y, u64* next) noexcept {
  u64 r[argon2::block_words];
  u64 keep[argon2::block_words];
  for (i32 i = 0; i < argon2::block_words; ++i) {
    r[i] = x[i] ^ y[i];
    keep[i] = r[i] ^ next[i];
  }
  for (i32 row = 0; row < 8; ++row) {
    u64* v = r + 16 * row;
    permute(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
  }
  for (i32 column = 0; column < 8; ++column) {
    u64* v = r + 2 * column;
    permute(v[0], v[1], v[16], v[17], v[32], v[33], v[48], v[49], v[64], v[65], v[80], v[81], v[96], v[97], v[112],
            v[113]);
  }
  for (i32 i = 0; i < argon2::block_words; ++i) next[i] = keep[i] ^ r[i];
  orv::hidden::wipe(r, sizeof(r));
  orv::hidden::wipe(keep, sizeof(keep));
}

// The block memory: m' blocks, zero-filled, wiped and freed on destruction.
class block_memory : noncopyable {
 public:
  explicit block_memory(std::size_t blocks) : blocks_(blocks) {
    words_ = static_cast<u64*>(orv::hidden::allocate(blocks * block_bytes));
    __builtin_memset(words_, 0, blocks * block_bytes);
  }
  ~block_memory() { orv::hidden::wipe_and_free(words_, blocks_ * block_bytes); }

  u64* block(std::size_t index) noexcept { return words_ + index * argon2::block_words; }

 private:
  std::size_t blocks_;
  u64* words_;
};

struct position {
  u32 pass;
  u32 lane;
  u32 slice;
  u32 index;  // within the segment
};

// The column of the reference block in the reference lane (RFC 9106 section
// 3.4.1.2): J1 maps non-uniformly onto the blocks computed so far that the
// current one may reference.
u32 reference_column(const position& at, u32 segment_length, u32 lane_length, bool same_lane, u32 j1) noexcept {
  u64 area;
  if (at.pass == 0) {
    if (at.slice == 0 || same_lane) {
      area = static_cast<u64>(at.slice) * segment_length + at.index - 1;
    } else {
      area = static_cast<u64>(at.slice) * segment_length - (at.index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = lane_length - segment_length + at.index - 1;
  } else {
    area = lane_length - segment_length - (at.index == 0 ? 1 : 0);
  }
  u64 x = static_cast<u64>(j1) * j1 >> 32;
  const u64 y = area * x >> 32;
  const u64 relative = area - 1 - y;
  const u64 start = (at.pass == 0 || at.slice == slices - 1) ? 0 : static_cast<u64>(at.slice + 1) * segment_length;
  return static_cast<u32>((start + relative) % lane_length);
}

}  // namespace

argon2::~argon2() {
  orv::hidden::wipe_object(this);
}

string_const_ref argon2::type_name() const noexcept {
  switch (type) {
    case type_d:
      return "Argon2d";
    case type_i:
      return "Argon2i";
    default:
      return "";
  }
}

array_ref<u8> argon2::derive(array_ref<u8> output, array_const_ref<u8> password, array_const_ref<u8> salt,
                             array_const_ref<u8> secret, array_const_ref<u8> associated_data) {
  ORV_THROW_IF(lanes < 1 || memory < 8 * static_cast<u64>(lanes) || passes < 1);
  ORV_THROW_IF(output.empty());
  ORV_THROW_IF(type != type_d && type != type_i);
  const bool independent = type == type_i;
  if (independent) orv::hidden::wipe(address_block, sizeof(address_block));

  // H0 over the parameters and the inputs, each input after its length.
  u8 h0[64 + 8];
  {
    hash::blake2b engine(64);
    for (const u32 value : {lanes, static_cast<u32>(output.size()), memory, passes, version, type}) {
      put_le32(engine, value);
    }
    for (const array_const_ref<u8> input : {password, salt, secret, associated_data}) {
      put_le32(engine, static_cast<u32>(input.size()));
      engine.put(input);
    }
    hash::blake2b::result digest = engine.finish();
    __builtin_memcpy(h0, digest.data, 64);
    orv::hidden::wipe(digest.data, sizeof(digest.data));
  }

  const u32 segment_length = memory / (slices * lanes);
  const u32 lane_length = segment_length * slices;
  block_memory blocks(static_cast<std::size_t>(lane_length) * lanes);
  auto block_at = [&](u32 lane, u32 column) {
    return blocks.block(static_cast<std::size_t>(lane) * lane_length + column);
  };

  // The first two blocks of every lane: H'^1024(H0 || LE32(column) || LE32(lane)).
  {
    long_hash initial(block_bytes);
    u8 bytes[block_bytes];
    for (u32 lane = 0; lane < lanes; ++lane) {
      for (u32 column = 0; column < 2; ++column) {
        orv::hidden::store_le32(h0 + 64, column);
        orv::hidden::store_le32(h0 + 68, lane);
        initial.input().put(array_const_ref<u8>(h0, sizeof(h0)));
        initial.finish(bytes);
        u64* block = block_at(lane, column);
        for (i32 w = 0; w < block_words; ++w) block[w] = load_le64(bytes + 8 * w);
      }
    }
    orv::hidden::wipe(bytes, sizeof(bytes));
    orv::hidden::wipe(h0, sizeof(h0));
  }

  const u64 zero_block[block_words] = {};
  u64 address_input[block_words] = {};
  for (u32 pass = 0; pass < passes; ++pass) {
    for (u32 slice = 0; slice < slices; ++slice) {
      for (u32 lane = 0; lane < lanes; ++lane) {
        const u32 first = (pass == 0 && slice == 0) ? 2 : 0;
        if (independent) {
          address_input[0] = pass;
          address_input[1] = lane;
          address_input[2] = slice;
          address_input[3] = static_cast<u64>(lane_length) * lanes;
          address_input[4] = passes;
          address_input[5] = type;
          address_input[6] = 0;
        }
        for (u32 index = first; index < segment_length; ++index) {
          const u32 column = slice * segment_length + index;
          const u64* previous = block_at(lane, column == 0 ? lane_length - 1 : column - 1);
          u64 pseudo_random;
          if (independent) {
            // A new address block before the first computed block of the
            // segment and after every 128 blocks: G(0, G(0, input)).
            if (index == first || index % block_words == 0) {
              ++address_input[6];
              u64 once[block_words] = {};
              compress(zero_block, address_input, once);
              __builtin_memset(address_block, 0, sizeof(address_block));
              compress(zero_block, once, address_block);
              orv::hidden::wipe(once, sizeof(once));
            }
            pseudo_random = address_block[index % block_words];
          } else {
            pseudo_random = previous[0];
          }
          const u32 j1 = static_cast<u32>(pseudo_random);
          const u32 j2 = static_cast<u32>(pseudo_random >> 32);
          const u32 reference_lane = (pass == 0 && slice == 0) ? lane : j2 % lanes;
          const position at{pass, lane, slice, index};
          const u32 reference = reference_column(at, segment_length, lane_length, reference_lane == lane, j1);
          // The memory starts zero-filled, so XORing into it is the first
          // pass's plain write and the later passes' version 0x13 update.
          compress(previous, block_at(reference_lane, reference), block_at(lane, column));
        }
      }
    }
  }

  // C = XOR of the lanes' last blocks, then the tag H'^T(C).
  u64* final_block = block_at(lanes - 1, lane_length - 1);
  for (u32 lane = 0; lane + 1 < lanes; ++lane) {
    const u64* last = block_at(lane, lane_length - 1);
    for (i32 w = 0; w < block_words; ++w) final_block[w] ^= last[w];
  }
  u8 bytes[block_bytes];
  for (i32 w = 0; w < block_words; ++w) store_le64(bytes + 8 * w, final_block[w]);
  long_hash tag(output.size());
  tag.input().put(array_const_ref<u8>(bytes, block_bytes));
  tag.finish(output.data());
  orv::hidden::wipe(bytes, sizeof(bytes));
  orv::hidden::wipe(address_input, sizeof(address_input));
  return output;
}

}  // namespace orv::key_derivation_function
