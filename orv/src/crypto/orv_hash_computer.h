// orv_hash_computer.h: a digest computer whose algorithm is chosen at run
// time by number, for code that learns the algorithm from a peer or a
// setting (certificate fingerprints, digest challenges, TLS signatures).
//
// `orv::hash::algorithm` numbers are stored and exchanged by other modules
// and never change: 0 unspecified, 1 md4, 2 md5, 3 ripemd160, 4 sha1,
// 5 sha224, 6 sha256, 7 sha384, 8 sha512. Any other value behaves as
// unspecified: the computer takes input and yields an empty digest, so a
// comparison with an expected digest fails.
//
// The computer places its implementation (descriptor, engine, digest buffer)
// in its own storage: choosing or copying an algorithm never allocates.
// Owns: the placed implementation; the engine and the last digest are wiped
//   when the implementation is replaced or destroyed.
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::hash {

enum class algorithm : u32 {
  unspecified = 0,
  md4 = 1,
  md5 = 2,
  ripemd160 = 3,
  sha1 = 4,
  sha224 = 5,
  sha256 = 6,
  sha384 = 7,
  sha512 = 8,
};

class computer {
 public:
  // The polymorphic interface every algorithm implements, with its fixed
  // descriptor (all zero for unspecified).
  class implementation {
   public:
    virtual ~implementation() = default;
    // Constructs a copy of this implementation (descriptor, engine state,
    // digest buffer) in `storage` and returns it.
    virtual implementation* copy_to(void* storage) const = 0;
    virtual void put(array_const_ref<u8> bytes) = 0;
    // The digest; the view refers to the implementation's digest buffer.
    virtual array_const_ref<u8> finish() = 0;
    virtual void reset() = 0;

    algorithm id = algorithm::unspecified;
    u32 digest_bits = 0;
    u32 digest_bytes = 0;
    u32 block_bytes = 0;

   protected:
    implementation() = default;
    implementation(const implementation&) = default;
    implementation& operator=(const implementation&) = default;
  };

  template <u32 N, u32 Zero, class Engine>
  class implementation_;
  template <u32 Zero>
  class implementation_unspecified_;

  // Bytes of in-place storage: enough for the largest implementation.
  static constexpr i32 storage_bytes = 320;

  explicit computer(algorithm id = algorithm::unspecified) noexcept;
  computer(const computer& other) noexcept;
  computer& operator=(const computer& other) noexcept;
  ~computer();

  // Replaces the implementation by a fresh one of the algorithm; input
  // pending in the old one is discarded.
  void set_algorithm(algorithm id) noexcept;

  void put(array_const_ref<u8> bytes) noexcept { placed_->put(bytes); }
  // Each view of the list in order.
  void put(array_const_ref<array_const_ref<u8>> pieces) noexcept;
  // The digest of everything put since the start or the last finish() or
  // reset(). The view stays valid until the next finish(), reset(),
  // set_algorithm() or the computer's destruction; callers that keep the
  // digest copy it.
  array_const_ref<u8> finish() noexcept { return placed_->finish(); }
  void reset() noexcept { placed_->reset(); }

  algorithm id() const noexcept { return placed_->id; }
  i32 digest_bits() const noexcept { return static_cast<i32>(placed_->digest_bits); }
  i32 digest_size() const noexcept { return static_cast<i32>(placed_->digest_bytes); }
  i32 block_size() const noexcept { return static_cast<i32>(placed_->block_bytes); }

 private:
  void destroy() noexcept;

  alignas(8) unsigned char storage_[storage_bytes];
  implementation* placed_;
};

}  // namespace orv::hash
