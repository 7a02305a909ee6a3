// orv_secret_buffer.h: key material that stays encrypted in memory while no
// code is using it.
//
// `orv::hidden::secret_buffer` protects a byte range its owner keeps (an
// `orv::buffer<u8>` of a private key, a master secret, ...). The owner writes
// the secret while the buffer is unlocked, then calls lock(); around every
// later use it calls unlock() and lock() again (unlock_scope does both), always
// with the same bytes. The first unlock decrypts the bytes in place, the last
// lock encrypts them; nested unlocks only count.
//
// Each buffer has a control block: its own lock, an unlock count (1 at
// creation: the bytes start plain), a random AES-128 key and a counter block
// (8 random bytes, 8 zero bytes). The bytes are AES-CTR encrypted
// (orv_aes_ctr.h). Every first unlock advances the stored counter past the
// blocks it used, and the following lock encrypts from there, so a secret is
// never encrypted twice with the same keystream. The key itself is stored
// XORed with a process-wide mask M, the first 16 bytes of SHA-512 over a
// 256-byte random pad drawn once per process; M is recomputed for each
// transform and wiped right after. So while a secret is idle, memory holds
// neither its plaintext nor its key in the clear.
//
// A process-wide registry lists the control blocks of all live buffers; a
// freed entry becomes empty and the next buffer created takes the last empty
// entry.
// Owns: the control block (the protected bytes belong to the owner, who
//   wipes them). The destructor, or unregister(), zeroes and frees it.
// Thread: thread-safe: any thread may lock and unlock a buffer. Lock order:
//   a buffer's lock, then the registry lock, then the Fortuna lock (only
//   while the first buffer of the process draws the pad, in the constructor,
//   where no buffer lock is held).
// Errors: the constructor throws when memory or the random source fail (the
//   partly built block is destroyed); lock() and unlock() never fail.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::hidden {

class secret_buffer : noncopyable {
 public:
  static constexpr i32 key_bytes = 16;

  // A new buffer, unlocked once (the owner writes the secret, then locks).
  secret_buffer();
  // Takes over the other's control block; the other is left without one.
  secret_buffer(secret_buffer&& other) noexcept;
  ~secret_buffer();

  // Decrypts the bytes when this is the first unlock.
  void unlock(array_ref<u8> bytes) noexcept;
  // Encrypts the bytes when this is the last lock. A lock without a matching
  // unlock is ignored.
  void lock(array_ref<u8> bytes) noexcept;

  // Removes the buffer from the registry, zeroes and frees its control block
  // and poisons the handle; the bytes stay as they are. A handle without a
  // control block is only poisoned.
  void unregister() noexcept;
  void swap(secret_buffer& other) noexcept;

  // Keeps the bytes unlocked for its scope.
  class unlock_scope : noncopyable {
   public:
    unlock_scope(secret_buffer& buffer, array_ref<u8> bytes) noexcept : buffer_(buffer), bytes_(bytes) {
      buffer_.unlock(bytes_);
    }
    ~unlock_scope() { buffer_.lock(bytes_); }

   private:
    secret_buffer& buffer_;
    array_ref<u8> bytes_;
  };

  // For tests: the control block's fields and registry entry.
  struct inspection {
    u32 unlock_count;
    u8 stored_key[key_bytes];
    u8 counter[16];
    i32 registry_index;  // -1 when not registered
  };
  inspection inspect() const noexcept;
  // For tests: the process mask M (the registry's pad is drawn if needed).
  static void mask_for_testing(array_ref<u8> out16);

  struct control;  // defined in the implementation

 private:
  control* control_;
};

}  // namespace orv::hidden
