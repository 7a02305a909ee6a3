#include "orv_encrypted_container.h"

#include "orv_check.h"
#include "orv_format.h"
#include "orv_gcm.h"
#include "orv_key_derivation_function_argon2.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_string.h"

namespace orv::encrypted_container {
namespace {

using block_cipher_mode_of_operation::aead::gcm_aes;
using key_derivation_function::argon2;

constexpr u32 version = 1;
constexpr i32 key_bytes = 16;
constexpr i32 tag_bytes = 16;
constexpr u32 min_password_salt = 8;
constexpr u32 min_data_salt = 12;

// While a container is being appended: unless commit() is called, zero-fills
// what was appended and cuts the output back to its former size.
class append_guard : noncopyable {
 public:
  explicit append_guard(array<u8>& output) noexcept : output_(output), size_(output.size()) {}
  ~append_guard() {
    if (committed_) return;
    if (output_.size() > size_)
      orv::hidden::wipe(output_.data() + size_, static_cast<std::size_t>(output_.size() - size_));
    output_.resize(size_);
  }
  void commit() noexcept { committed_ = true; }

 private:
  array<u8>& output_;
  i32 size_;
  bool committed_ = false;
};

void append_text(array<u8>& output, const string& text) {
  output.append(reinterpret_cast<const u8*>(text.data()), text.size());
}

// The sizes of the binary part; throws when it does not fit the array.
struct layout {
  i32 password_salt;
  i32 data_salt;
  i32 pad;
  i32 area;  // pad + data + 1, a multiple of 256

  layout(const array<u8>& output, u32 password_salt_size, u32 data_salt_size, i32 data_size) {
    const u64 pad_bytes = 256 - (static_cast<u64>(data_size) + 1) % 256;
    const u64 area_bytes = pad_bytes + static_cast<u64>(data_size) + 1;
    const u64 total = u64{password_salt_size} + data_salt_size + area_bytes + tag_bytes;
    if (total > static_cast<u64>(array<u8>::limit - output.size())) orv::hidden::throw_capacity_too_large(ORV_HERE);
    password_salt = static_cast<i32>(password_salt_size);
    data_salt = static_cast<i32>(data_salt_size);
    pad = static_cast<i32>(pad_bytes);
    area = static_cast<i32>(area_bytes);
  }
  i32 binary_size() const noexcept { return password_salt + data_salt + area + tag_bytes; }
};

// Appends the binary part: salts and padding from the random generator,
// the data area sealed under the key with the data salt as IV, the tag.
// `derive_key` turns the password salt into the key (or copies the key).
template <class DeriveKey>
void append_sealed(array<u8>& output, const layout& sizes, array_const_ref<u8> data, DeriveKey derive_key) {
  const i32 start = output.size();
  output.resize(start + sizes.binary_size());
  u8* password_salt = output.data() + start;
  u8* data_salt = password_salt + sizes.password_salt;
  u8* area = data_salt + sizes.data_salt;
  u8* tag = area + sizes.area;
  random::fill(array_ref<u8>(password_salt, sizes.password_salt + sizes.data_salt + sizes.pad));

  u8 key[key_bytes];
  derive_key(array_const_ref<u8>(password_salt, sizes.password_salt), key);
  if (!data.empty()) __builtin_memcpy(area + sizes.pad, data.data(), static_cast<std::size_t>(data.size()));
  area[sizes.area - 1] = static_cast<u8>(sizes.pad);

  gcm_aes::context gcm;
  try {
    gcm.set_key(array_const_ref<u8>(key, key_bytes));
  } catch (...) {
    orv::hidden::wipe(key, sizeof(key));
    throw;
  }
  orv::hidden::wipe(key, sizeof(key));
  gcm_aes::seal(gcm, array_const_ref<u8>(data_salt, sizes.data_salt), array_ref<u8>(area, sizes.area),
                array_ref<u8>(tag, tag_bytes), nullptr, 0);
}

}  // namespace

bool seal_with_password(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> password,
                        const password_parameters& settings) {
  if (settings.parallelism < 1 || settings.memory < 8 * u64{settings.parallelism} || settings.iterations < 1 ||
      (settings.type != argon2::type_d && settings.type != argon2::type_i) ||
      settings.password_salt_size < min_password_salt || settings.data_salt_size < min_data_salt) {
    return false;
  }
  append_guard guard(output);
  argon2 kdf;
  kdf.type = settings.type;
  kdf.lanes = settings.parallelism;
  kdf.memory = settings.memory;
  kdf.passes = settings.iterations;
  kdf.version = argon2::version_13;

  string header;
  header.append_format("%{}: %{d}\n", "Version", version);
  header.append_format("%{}: %{}\n", "Pbkdf", kdf.type_name());
  header.append_format("%{}: %{d}\n", "DegreeOfParallelism", settings.parallelism);
  header.append_format("%{}: %{d}\n", "MemorySizeInKBytes", settings.memory);
  header.append_format("%{}: %{d}\n", "IterationCount", settings.iterations);
  header.append_format("%{}: %{d}\n", "PasswordSaltSizeInBytes", settings.password_salt_size);
  header.append_format("%{}: %{}\n", "Cipher", "AES_128_GCM");
  header.append_format("%{}: %{d}\n", "DataSaltSizeInBytes", settings.data_salt_size);
  header.append_format("%{}: %{d}\n", "AuthTagSizeInBytes", tag_bytes);
  header.append("\n");
  const layout sizes(output, settings.password_salt_size, settings.data_salt_size, data.size());
  append_text(output, header);
  append_sealed(output, sizes, data, [&](array_const_ref<u8> salt, u8* key) {
    kdf.derive(array_ref<u8>(key, key_bytes), password, salt, array_const_ref<u8>(), array_const_ref<u8>());
  });
  guard.commit();
  return true;
}

bool seal_with_key(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> key, u32 data_salt_size) {
  if (data_salt_size < min_data_salt || key.size() != key_bytes) return false;
  append_guard guard(output);
  string header;
  header.append_format("%{}: %{d}\n", "Version", version);
  header.append_format("%{}: %{}\n", "Cipher", "AES_128_GCM");
  header.append_format("%{}: %{d}\n", "DataSaltSizeInBytes", data_salt_size);
  header.append_format("%{}: %{d}\n", "AuthTagSizeInBytes", tag_bytes);
  header.append("\n");
  const layout sizes(output, 0, data_salt_size, data.size());
  append_text(output, header);
  append_sealed(output, sizes, data,
                [&](array_const_ref<u8>, u8* out) { __builtin_memcpy(out, key.data(), key_bytes); });
  guard.commit();
  return true;
}

bool seal(array<u8>& output, array_const_ref<u8> data, array_const_ref<u8> secret, parameters& settings) {
  const parameters taken = settings;
  settings.reset();
  switch (taken.index()) {
    case 0:
      return seal_with_key(output, data, secret, taken.key().data_salt_size);
    case 1:
      return seal_with_password(output, data, secret, taken.password());
    default:
      return false;
  }
}

}  // namespace orv::encrypted_container
