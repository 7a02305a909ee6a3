// orv_encrypted_container.h: the self-describing container for a message
// sealed with AES-128-GCM, with a key derived from a password (Argon2) or
// given by the caller. The relay service client seals its registration data
// in the key-based form; the relay service reads the format as it stands.
//
// Layout, appended to the caller's byte array:
// 1. A text header, one "Name: value" line per field, each ended by a line
//    feed, then an empty line. Password-based form: Version (1), Pbkdf
//    ("Argon2d" or "Argon2i"), DegreeOfParallelism, MemorySizeInKBytes,
//    IterationCount, PasswordSaltSizeInBytes, Cipher ("AES_128_GCM"),
//    DataSaltSizeInBytes, AuthTagSizeInBytes (16). Key-based form: Version,
//    Cipher, DataSaltSizeInBytes, AuthTagSizeInBytes.
// 2. The password salt (password-based form only) and the data salt, random.
// 3. The data area, encrypted: `pad` random bytes, the plaintext (n bytes)
//    and one byte holding pad mod 256, where pad = 256 - ((n + 1) mod 256)
//    (1..256, 256 stored as 0), so the area is a multiple of 256 bytes long
//    and a reader finds the plaintext right before the last byte.
// 4. The 16-byte GCM tag.
// Cryptography: AES-128-GCM with the data salt as IV (12 bytes give
// J0 = salt || 00000001, other sizes are hashed) and no additional data; the
// header is outside the tag, as the relay service expects. Password-based:
// the key is Argon2 (version 0x13) with the header's type and parameters over
// the password and the password salt, 16 bytes.
// Owns: nothing beyond the call; keys and intermediate buffers are wiped.
// Thread: reentrant; draws from the process-wide random generator.
// Errors: invalid parameters return false with nothing appended. Exceptions
//   (allocation, the random source, sizes beyond the array limit) pass to
//   the caller after the bytes appended so far have been zero-filled and cut
//   off again. The data must not lie inside the output array.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::encrypted_container {

struct key_parameters {
  u32 data_salt_size = 12;
};

struct password_parameters {
  u32 type = 0;  // 0 Argon2d, 1 Argon2i
  u32 parallelism = 0;
  u32 memory = 0;  // KiB
  u32 iterations = 0;
  u32 password_salt_size = 0;
  u32 data_salt_size = 0;
};

// One of the two parameter sets (index 0: key-based, 1: password-based), or
// none (index -1).
class parameters {
 public:
  parameters() noexcept = default;
  parameters(const key_parameters& key) noexcept : index_(0), key_(key) {}  // NOLINT: implicit by design
  parameters(const password_parameters& password) noexcept                  // NOLINT: implicit by design
      : index_(1), password_(password) {}

  i32 index() const noexcept { return index_; }
  const key_parameters& key() const noexcept { return key_; }
  const password_parameters& password() const noexcept { return password_; }
  void reset() noexcept { *this = parameters(); }

 private:
  i32 index_ = -1;
  key_parameters key_;
  password_parameters password_;
};

// Seals with the password or key in `secret`, by the parameters' kind; the
// parameters are left empty. False (nothing appended) for empty parameters
// or what the two forms below refuse.
[[nodiscard]] bool seal(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> secret, parameters& settings);

// False without output when p < 1, m < 8p, t < 1, the type is not 0 or 1,
// the password salt is under 8 bytes or the data salt under 12.
[[nodiscard]] bool seal_with_password(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> password,
                                      const password_parameters& settings);

// False without output when the data salt is under 12 bytes or the key is
// not exactly 16 bytes.
[[nodiscard]] bool seal_with_key(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> key,
                                 u32 data_salt_size);

}  // namespace orv::encrypted_container
