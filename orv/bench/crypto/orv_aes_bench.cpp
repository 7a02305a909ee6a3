// AES throughput on the portable bitsliced path (arg 0) and with AES-NI
// (arg 1, skipped on processors without it):
// - chained single blocks (each block XORed into the next before encryption,
//   as CBC encryption does, so blocks cannot overlap);
// - independent blocks in bulk (the path the modes use);
// - XTS over 512-byte sectors and over one 16 KiB unit.
// peer: OpenSSL 3 `openssl speed -evp aes-128-cbc / aes-256-cbc` (chained
// blocks), `-evp aes-128-ecb / aes-256-ecb` (bulk) and `-evp aes-256-xts`
// with `-bytes 512` and the 16384-byte column, on the same machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orv_aes.h"
#include "orv_cpu.h"
#include "orv_xts.h"

namespace {

constexpr std::size_t kBuffer = 16384;

bool select_path(benchmark::State& state) {
  const bool accelerated = state.range(0) != 0;
  if (accelerated && !orv::cpu::processor_has_aes()) {
    state.SkipWithError("no AES-NI on this processor");
    return false;
  }
  orv::cpu::set_acceleration(accelerated ? orv::cpu::acceleration::automatic : orv::cpu::acceleration::portable_only);
  state.SetLabel(accelerated ? "accelerated" : "portable");
  return true;
}

// FIPS-197 appendix C.1 / C.3 through the selected path.
bool known_answer(const orv::aes_optimized2& schedule, int key_bytes) {
  orv::u8 block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<orv::u8>(0x11 * i);
  schedule.encrypt_block(block);
  static const orv::u8 c1[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  static const orv::u8 c3[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  return std::memcmp(block, key_bytes == 16 ? c1 : c3, 16) == 0;
}

orv::aes_optimized2 fips_schedule(int key_bytes) {
  orv::u8 key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<orv::u8>(i);
  orv::aes_optimized2 schedule{};
  schedule.set_encryption_key(orv::array_const_ref<orv::u8>(key, key_bytes));
  return schedule;
}

void BM_AesChainedBlocks(benchmark::State& state) {
  if (!select_path(state)) return;
  const int key_bytes = static_cast<int>(state.range(1));
  const orv::aes_optimized2 schedule = fips_schedule(key_bytes);
  if (!known_answer(schedule, key_bytes)) {
    state.SkipWithError("wrong ciphertext");
    return;
  }
  std::vector<orv::u8> data(kBuffer, 0x5c);
  for (auto _ : state) {
    orv::u8* previous = nullptr;
    for (std::size_t at = 0; at < kBuffer; at += 16) {
      orv::u8* block = data.data() + at;
      if (previous != nullptr) {
        for (int i = 0; i < 16; ++i) block[i] ^= previous[i];
      }
      schedule.encrypt_block(orv::array_ref<orv::u8>(block, 16));
      previous = block;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}
BENCHMARK(BM_AesChainedBlocks)->ArgsProduct({{0, 1}, {16, 32}});

void BM_AesBulkBlocks(benchmark::State& state) {
  if (!select_path(state)) return;
  const int key_bytes = static_cast<int>(state.range(1));
  const orv::aes_optimized2 schedule = fips_schedule(key_bytes);
  if (!known_answer(schedule, key_bytes)) {
    state.SkipWithError("wrong ciphertext");
    return;
  }
  std::vector<orv::u8> data(kBuffer, 0x5c);
  for (auto _ : state) {
    orv::hidden::aes_encrypt_blocks(schedule, data.data(), kBuffer / 16);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}
BENCHMARK(BM_AesBulkBlocks)->ArgsProduct({{0, 1}, {16, 32}});

// XTS-AES-256 over units of state.range(1) bytes filling a 16 KiB buffer,
// each unit with its own sector tweak.
void BM_Xts256(benchmark::State& state) {
  if (!select_path(state)) return;
  const orv::i32 unit = static_cast<orv::i32>(state.range(1));
  orv::u8 key[64];
  for (int i = 0; i < 64; ++i) key[i] = static_cast<orv::u8>(i * 7 + 1);
  orv::block_cipher_mode_of_operation::xts encrypting{};
  orv::block_cipher_mode_of_operation::xts decrypting{};
  encrypting.set_encryption_key(unit, key);
  decrypting.set_decryption_key(unit, key);
  std::vector<orv::u8> data(kBuffer, 0x5c);
  orv::u8 tweak[16] = {};
  // Check once: a round trip restores the data and encryption changed it.
  encrypting.encrypt(orv::array_ref<orv::u8>(data.data(), unit), tweak);
  const bool changed = data[0] != 0x5c || data[1] != 0x5c;
  decrypting.decrypt(orv::array_ref<orv::u8>(data.data(), unit), tweak);
  if (!changed || data != std::vector<orv::u8>(kBuffer, 0x5c)) {
    state.SkipWithError("XTS round trip failed");
    return;
  }
  for (auto _ : state) {
    for (std::size_t at = 0; at < kBuffer; at += static_cast<std::size_t>(unit)) {
      tweak[15] = static_cast<orv::u8>(at / static_cast<std::size_t>(unit));
      encrypting.encrypt(orv::array_ref<orv::u8>(data.data() + at, unit), tweak);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}
BENCHMARK(BM_Xts256)->ArgsProduct({{0, 1}, {512, 16384}});

}  // namespace
