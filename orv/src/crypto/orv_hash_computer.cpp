#include "orv_hash_computer.h"

#include <new>

#include "orv_hash_md4.h"
#include "orv_hash_md5.h"
#include "orv_hash_ripemd160.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"
#include "orv_memory.h"

namespace orv::hash {

template <u32 N, u32 Zero, class Engine>
class computer::implementation_ final : public computer::implementation {
 public:
  implementation_() noexcept {
    id = static_cast<algorithm>(N);
    digest_bits = 8 * Engine::digest_bytes;
    digest_bytes = Engine::digest_bytes;
    block_bytes = Engine::block_bytes;
    __builtin_memset(digest_, 0, sizeof(digest_));
  }
  implementation_(const implementation_&) noexcept = default;
  ~implementation_() override { orv::hidden::wipe(digest_, sizeof(digest_)); }

  implementation* copy_to(void* storage) const override { return ::new (storage) implementation_(*this); }
  void put(array_const_ref<u8> bytes) override { engine_.put(bytes); }
  array_const_ref<u8> finish() override {
    const typename Engine::result result = engine_.finish();
    __builtin_memcpy(digest_, result.bytes, sizeof(digest_));
    return array_const_ref<u8>(digest_, Engine::digest_bytes);
  }
  void reset() override { engine_.reset(); }

 private:
  Engine engine_;
  u8 digest_[Engine::digest_bytes];
};

template <u32 Zero>
class computer::implementation_unspecified_ final : public computer::implementation {
 public:
  implementation_unspecified_() noexcept = default;
  implementation_unspecified_(const implementation_unspecified_&) noexcept = default;

  implementation* copy_to(void* storage) const override { return ::new (storage) implementation_unspecified_(*this); }
  void put(array_const_ref<u8>) override {}
  array_const_ref<u8> finish() override { return array_const_ref<u8>(); }
  void reset() override {}
};

namespace {

using md4_implementation = computer::implementation_<1, 0, md4::computer>;
using md5_implementation = computer::implementation_<2, 0, md5::computer_optimized>;
using ripemd160_implementation = computer::implementation_<3, 0, ripemd160::computer>;
using sha1_implementation = computer::implementation_<4, 0, sha1::computer_optimized>;
using sha224_implementation = computer::implementation_<5, 0, sha224::computer_optimized>;
using sha256_implementation = computer::implementation_<6, 0, sha256::computer_optimized>;
using sha384_implementation = computer::implementation_<7, 0, sha384::computer_optimized>;
using sha512_implementation = computer::implementation_<8, 0, sha512::computer_optimized>;

template <class... T>
constexpr std::size_t largest() {
  std::size_t size = 0;
  ((size = sizeof(T) > size ? sizeof(T) : size), ...);
  return size;
}
static_assert(largest<md4_implementation, md5_implementation, ripemd160_implementation, sha1_implementation,
                      sha224_implementation, sha256_implementation, sha384_implementation, sha512_implementation,
                      computer::implementation_unspecified_<0>>() <= computer::storage_bytes);

computer::implementation* place(void* storage, algorithm id) noexcept {
  switch (id) {
    case algorithm::md4:
      return ::new (storage) md4_implementation();
    case algorithm::md5:
      return ::new (storage) md5_implementation();
    case algorithm::ripemd160:
      return ::new (storage) ripemd160_implementation();
    case algorithm::sha1:
      return ::new (storage) sha1_implementation();
    case algorithm::sha224:
      return ::new (storage) sha224_implementation();
    case algorithm::sha256:
      return ::new (storage) sha256_implementation();
    case algorithm::sha384:
      return ::new (storage) sha384_implementation();
    case algorithm::sha512:
      return ::new (storage) sha512_implementation();
    default:
      return ::new (storage) computer::implementation_unspecified_<0>();
  }
}

}  // namespace

computer::computer(algorithm id) noexcept {
  __builtin_memset(storage_, 0, sizeof(storage_));
  placed_ = ::new (storage_) implementation_unspecified_<0>();
  set_algorithm(id);
}

computer::computer(const computer& other) noexcept {
  __builtin_memset(storage_, 0, sizeof(storage_));
  placed_ = other.placed_->copy_to(storage_);
}

computer& computer::operator=(const computer& other) noexcept {
  if (this != &other) {
    destroy();
    placed_ = other.placed_->copy_to(storage_);
  }
  return *this;
}

computer::~computer() {
  destroy();
  orv::hidden::keep_stores(this);
}

void computer::destroy() noexcept {
  if (placed_ != nullptr) placed_->~implementation();
  placed_ = nullptr;
}

void computer::set_algorithm(algorithm id) noexcept {
  destroy();
  placed_ = place(storage_, id);
}

void computer::put(array_const_ref<array_const_ref<u8>> pieces) noexcept {
  for (const array_const_ref<u8>& piece : pieces) placed_->put(piece);
}

}  // namespace orv::hash
