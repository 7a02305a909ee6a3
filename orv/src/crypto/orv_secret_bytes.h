// orv_secret_bytes.h: `orv::hidden::secret_bytes`, a byte string (private
// key components, key-exchange secrets) whose bytes stay enciphered by their
// own `orv::hidden::secret_buffer` (orv_secret_buffer.h) except while a
// reader holds them unlocked.
//
// A fresh string is empty and locked. Every access goes through reader
// (unlock for its scope, lock again at its end, also when leaving by an
// exception) or through the helpers below, which do the same. The byte
// storage is an exact-size `orv::buffer<u8>`, wiped when replaced or
// destroyed; the destructor also unregisters the protection.
// Owns: its bytes and their protection.
// Thread: thread-safe for concurrent readers (the protection counts unlocks
//   under its own lock); writers need exclusive access.
// Errors: construction and assign() throw when memory or the random source
//   fail; the string then keeps its previous bytes.
#pragma once

#include "orv_array.h"
#include "orv_secret_buffer.h"
#include "orv_types.h"

namespace orv::hidden {

class secret_bytes : noncopyable {
 public:
  secret_bytes();
  // Takes the other's bytes and protection; the other may only be destroyed
  // afterwards (arrays relocate their elements this way).
  secret_bytes(secret_bytes&& other) noexcept;
  ~secret_bytes();

  // Replaces the bytes (unlock, assign, lock).
  void assign(array_const_ref<u8> plain);
  // A copy of another string's bytes (unlocks the other while copying).
  void assign(const secret_bytes& other);
  void clear() { assign(array_const_ref<u8>()); }
  void swap(secret_bytes& other) noexcept;

  // The number of bytes (not secret).
  i32 size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.size() == 0; }

  // The plain bytes for the reader's scope.
  class reader : noncopyable {
   public:
    explicit reader(const secret_bytes& owner) noexcept;
    ~reader();
    array_const_ref<u8> bytes() const noexcept { return owner_.bytes_.ref(); }

   private:
    const secret_bytes& owner_;
  };

 private:
  friend class reader;
  // The protection changes the stored bytes even for a reader: unlock and
  // lock transform them in place.
  mutable secret_buffer protection_;
  mutable buffer<u8> bytes_;
};

}  // namespace orv::hidden
