/*
 * Keeps an owner's bytes enciphered between uses by pairing each handle with a heap control block,
 * listed in a process-wide table. Construction draws a random key and registration masks it; the
 * count starts at one, so the owner's first lock encrypts. Later calls reach the cipher only when
 * the count leaves or returns to zero, both through one routine that unmasks a stack copy of the
 * key. Teardown empties the table slot before the block is wiped and freed.
 */
#include "orv_secret_buffer.h"

#include <new>

#include "orv_aes_ctr.h"
#include "orv_array.h"
#include "orv_critical_section.h"
#include "orv_hash_sha2.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::hidden {

struct secret_buffer::control {
  critical_section lock;  // guards the fields below
  u32 unlock_count = 1;
  u8 key[key_bytes] = {};  // XORed with the process mask
  u8 counter[16] = {};
};

namespace {

constexpr i32 pad_bytes = 256;

struct registry {
  critical_section lock;  // guards the fields below
  array<secret_buffer::control*> entries;
  u8 pad[pad_bytes] = {};
  bool has_pad = false;

  ~registry() { wipe(pad, sizeof(pad)); }

  // Under the lock: XORs the mask M = SHA-512(pad)[0..16) into the key.
  void apply_mask(u8* key) noexcept {
    // XOR undoes itself, so the same call masks a key at registration and unmasks the copy in
    // transform(). The pad must therefore stay unchanged once a key has been masked with it.
    hash::sha512::computer_optimized engine;
    const hash::sha512::computer_optimized::result mask = engine.put(array_const_ref<u8>(pad, pad_bytes)).finish();
    for (i32 i = 0; i < secret_buffer::key_bytes; ++i) key[i] ^= mask[i];
  }

  // Under the lock: the entry's index, searching from the end; -1 if absent.
  i32 find(const secret_buffer::control* block) const noexcept {
    for (i32 i = entries.size(); i-- > 0;) {
      if (entries[i] == block) return i;
    }
    return -1;
  }

  // Under the lock: draws the pad on the first registration, takes the last
  // empty entry (else appends) and masks the key.
  void add(secret_buffer::control* block) {
    // The flag is set only after the fill returns, so if the fill throws, the next registration
    // draws the pad again.
    if (!has_pad) {
      random::fill(array_ref<u8>(pad, pad_bytes));
      has_pad = true;
    }
    const i32 empty = find(nullptr);
    if (empty >= 0) {
      entries[empty] = block;
    } else {
      entries.push_back(block);
    }
    apply_mask(block->key);
  }
};

registry& the_registry() {
  static registry instance;
  return instance;
}

// Encrypts or decrypts the bytes with the buffer's keystream, under the
// buffer's lock. Decryption (the first unlock) stores the advanced counter,
// so that the next lock encrypts with fresh keystream.
enum class direction { encrypt, decrypt };

void transform(secret_buffer::control& block, array_ref<u8> bytes, direction way) noexcept {
  aes_ctr keystream;
  {
    u8 key[secret_buffer::key_bytes];
    __builtin_memcpy(key, block.key, sizeof(key));
    registry& r = the_registry();
    {
      critical_section::scope hold(r.lock);
      r.apply_mask(key);
    }
    keystream.cipher.set_encryption_key(array_const_ref<u8>(key, sizeof(key)));
    wipe(key, sizeof(key));
  }
  __builtin_memcpy(keystream.counter, block.counter, 16);
  keystream.process(bytes);
  // Encryption leaves the stored counter alone, so the matching unlock starts at the same block.
  // With 40 bytes at counter c, lock and unlock both use c to c+2, and unlock then stores c+3 for
  // the next lock.
  if (way == direction::decrypt) __builtin_memcpy(block.counter, keystream.counter, 16);
}

bool is_live(const secret_buffer::control* block) noexcept {
  return block != nullptr && block != poisoned_pointer();
}

}  // namespace

secret_buffer::secret_buffer() : control_(nullptr) {
  void* memory = allocate(sizeof(control));
  control* block = ::new (memory) control();
  try {
    random::fill(array_ref<u8>(block->key, key_bytes));
    random::fill(array_ref<u8>(block->counter, 8));
    registry& r = the_registry();
    critical_section::scope hold(r.lock);
    r.add(block);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the block is released here.
    block->~control();
    wipe_and_free(memory, sizeof(control));
    throw;
  }
  control_ = block;
}

secret_buffer::secret_buffer(secret_buffer&& other) noexcept : control_(other.control_) {
  other.control_ = nullptr;
}

secret_buffer::~secret_buffer() {
  unregister();
  keep_stores(this);
}

void secret_buffer::unlock(array_ref<u8> bytes) noexcept {
  if (!is_live(control_)) return;
  critical_section::scope hold(control_->lock);
  // The old count decides: 0 becomes 1 and decrypts, while 1 becomes 2 and leaves the plain bytes
  // alone.
  if (control_->unlock_count++ == 0) transform(*control_, bytes, direction::decrypt);
}

void secret_buffer::lock(array_ref<u8> bytes) noexcept {
  if (!is_live(control_)) return;
  critical_section::scope hold(control_->lock);
  ORV_ASSERT(control_->unlock_count > 0);
  // Without this return the unsigned count would wrap from 0 to 4294967295.
  if (control_->unlock_count == 0) return;
  if (--control_->unlock_count == 0) transform(*control_, bytes, direction::encrypt);
}

void secret_buffer::unregister() noexcept {
  if (is_live(control_)) {
    {
      registry& r = the_registry();
      critical_section::scope hold(r.lock);
      const i32 index = r.find(control_);
      // The slot is emptied rather than removed, so other entries keep their indices and add() can
      // reuse it.
      if (index >= 0) r.entries[index] = nullptr;
    }
    wipe(control_->key, sizeof(control_->key));
    wipe(control_->counter, sizeof(control_->counter));
    control_->~control();
    wipe_and_free(control_, sizeof(control));
  }
  control_ = static_cast<control*>(poisoned_pointer());
}

// Exchanges only the handles; the owners must exchange the protected bytes too, since a block's
// key and counter fit only the bytes they encrypted.
void secret_buffer::swap(secret_buffer& other) noexcept {
  control* held = control_;
  control_ = other.control_;
  other.control_ = held;
}

secret_buffer::inspection secret_buffer::inspect() const noexcept {
  inspection result{};
  result.registry_index = -1;
  if (!is_live(control_)) return result;
  critical_section::scope hold(control_->lock);
  result.unlock_count = control_->unlock_count;
  __builtin_memcpy(result.stored_key, control_->key, key_bytes);
  __builtin_memcpy(result.counter, control_->counter, 16);
  registry& r = the_registry();
  critical_section::scope hold_registry(r.lock);
  result.registry_index = r.find(control_);
  return result;
}

void secret_buffer::mask_for_testing(array_ref<u8> out16) {
  ORV_ASSERT(out16.size() >= key_bytes);
  registry& r = the_registry();
  critical_section::scope hold(r.lock);
  if (!r.has_pad) {
    random::fill(array_ref<u8>(r.pad, pad_bytes));
    r.has_pad = true;
  }
  for (i32 i = 0; i < key_bytes; ++i) out16[i] = 0;
  // XORed into zeros, the mask comes out as itself.
  r.apply_mask(out16.data());
}

}  // namespace orv::hidden
