#include "orv_tls_mac.h"

#include <cstring>

#include "orv_check.h"
#include "orv_location.h"
#include "orv_memory.h"
#include "orv_tls_prf.h"

namespace orv::protocol::tls::mac {

namespace {

// Zero bytes fed to a scratch hash: run_dummy_blocks() costs compressions,
// nothing else.
constexpr u8 zero_blocks[4 * 128] = {};

template <class Engine>
void run_blocks(i32 count) noexcept {
  Engine scratch;
  while (count > 0) {
    const i32 now = count < 4 ? count : 4;
    scratch.put(array_const_ref<u8>(zero_blocks, now * Engine::block_bytes));
    count -= now;
  }
  // The compressions ran inside put() (an out-of-line call the compiler
  // cannot drop); the scratch state is wiped by its destructor.
}

}  // namespace

i32 mac_length(mac_algorithm algorithm) noexcept {
  switch (algorithm) {
    case mac_algorithm::hmac_md5:
      return 16;
    case mac_algorithm::hmac_sha1:
      return 20;
    case mac_algorithm::hmac_sha256:
      return 32;
    case mac_algorithm::hmac_sha384:
      return 48;
    default:
      return 0;
  }
}

computer_holder::~computer_holder() {
  orv::hidden::wipe(result_, sizeof result_);
}

void computer_holder::make(mac_algorithm algorithm, prf::prf_holder& key_stream) {
  if (algorithm < mac_algorithm::null || algorithm > mac_algorithm::hmac_sha384) {
    orv::throw_general_exception("Unsupported TLS MAC algorithm", ORV_HERE);
  }
  u8 key[48];
  const i32 length = mac_length(algorithm);
  key_stream.generate(array_ref<u8>(key, length));
  make_with_key(algorithm, array_const_ref<u8>(key, length));
  orv::hidden::wipe(key, sizeof key);
}

void computer_holder::make_with_key(mac_algorithm algorithm, array_const_ref<u8> key) {
  switch (algorithm) {
    case mac_algorithm::null:
      hmac_.emplace<0>();
      break;
    case mac_algorithm::hmac_md5:
      hmac_.emplace<1>(key);
      break;
    case mac_algorithm::hmac_sha1:
      hmac_.emplace<2>(key);
      break;
    case mac_algorithm::hmac_sha256:
      hmac_.emplace<3>(key);
      break;
    case mac_algorithm::hmac_sha384:
      hmac_.emplace<4>(key);
      break;
    default:
      orv::throw_general_exception("Unsupported TLS MAC algorithm", ORV_HERE);
  }
  size_ = mac_length(algorithm);
  orv::hidden::wipe(result_, sizeof result_);
}

i32 computer_holder::block_bytes() const noexcept {
  switch (hmac_.index()) {
    case 0:
      return 0;
    case 4:
      return 128;
    default:
      return 64;
  }
}

i32 computer_holder::length_field_bytes() const noexcept {
  switch (hmac_.index()) {
    case 0:
      return 0;
    case 4:
      return 16;
    default:
      return 8;
  }
}

void computer_holder::put(array_const_ref<u8> bytes) noexcept {
  std::visit(
      [&](auto& held) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) held.put(bytes);
      },
      hmac_);
}

void computer_holder::finish() noexcept {
  std::visit(
      [&](auto& held) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          const auto mac = held.finish();
          std::memcpy(result_, mac.bytes, sizeof mac.bytes);
        }
      },
      hmac_);
}

void computer_holder::restart() noexcept {
  // hmac::finish() re-arms the inner hash; the MAC it returns is dropped.
  std::visit(
      [&](auto& held) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          auto dropped = held.finish();
          orv::hidden::wipe(dropped.bytes, sizeof dropped.bytes);
        }
      },
      hmac_);
}

void computer_holder::run_dummy_blocks(i32 count) noexcept {
  switch (hmac_.index()) {
    case 1:
      run_blocks<hash::md5::computer_optimized>(count);
      break;
    case 2:
      run_blocks<hash::sha1::computer_optimized>(count);
      break;
    case 3:
      run_blocks<hash::sha256::computer_optimized>(count);
      break;
    case 4:
      run_blocks<hash::sha384::computer_optimized>(count);
      break;
    default:
      break;
  }
}

}  // namespace orv::protocol::tls::mac
