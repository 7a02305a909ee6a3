// AES-GCM sealing and opening of one message per iteration, 1350 bytes (a
// media or TLS record) and 16 KiB (a full TLS record), 13 bytes of
// additional data, on the portable path (arg 0) and with AES-NI and
// PCLMULQDQ (arg 1, skipped on processors without them).
// peer: OpenSSL 3 `openssl speed -evp aes-128-gcm` and `-evp aes-256-gcm`
// with `-bytes 1350` and the 16384-byte column (encryption), on the same
// machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "orv_cpu.h"
#include "orv_gcm.h"

namespace {

using orv::u8;
using orv::block_cipher_mode_of_operation::aead::gcm_aes;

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

// The GCM specification's test case 3 (AES-128) or 15 (AES-256): the tag of
// the 64-byte message.
bool known_answer(int key_bytes) {
  static const u8 key[32] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f,
                             0x94, 0x67, 0x30, 0x83, 0x08, 0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65,
                             0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
  static const u8 iv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
  static const u8 plain[64] = {0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf,
                               0xf5, 0x26, 0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c,
                               0x30, 0x3d, 0x8a, 0x31, 0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09,
                               0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49, 0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5,
                               0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39, 0x1a, 0xaf, 0xd2, 0x55};
  static const u8 tag128[16] = {0x4d, 0x5c, 0x2a, 0xf3, 0x27, 0xcd, 0x64, 0xa6,
                                0x2c, 0xf3, 0x5a, 0xbd, 0x2b, 0xa6, 0xfa, 0xb4};
  static const u8 tag256[16] = {0xb0, 0x94, 0xda, 0xc5, 0xd9, 0x34, 0x71, 0xbd,
                                0xec, 0x1a, 0x50, 0x22, 0x70, 0xe3, 0xcc, 0x6c};
  gcm_aes::context gcm(orv::array_const_ref<u8>(key, key_bytes));
  std::vector<u8> data(plain, plain + 64);
  u8 tag[16];
  gcm_aes::seal(gcm, iv, orv::array_ref<u8>(data.data(), 64), tag, nullptr, 0);
  return std::equal(tag, tag + 16, key_bytes == 16 ? tag128 : tag256);
}

struct fixture {
  gcm_aes::context gcm;
  u8 iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  u8 header[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0, 0};
  std::vector<u8> data;

  fixture(int key_bytes, std::size_t size) : data(size, 0x5c) {
    u8 key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 5 + 3);
    gcm.set_key(orv::array_const_ref<u8>(key, key_bytes));
  }
};

void BM_GcmSeal(benchmark::State& state) {
  if (!select_path(state)) return;
  const int key_bytes = static_cast<int>(state.range(1));
  if (!known_answer(key_bytes)) {
    state.SkipWithError("wrong tag");
    return;
  }
  fixture f(key_bytes, static_cast<std::size_t>(state.range(2)));
  const orv::array_const_ref<u8> additional[] = {f.header};
  u8 tag[16];
  for (auto _ : state) {
    gcm_aes::seal(f.gcm, f.iv, orv::array_ref<u8>(f.data.data(), static_cast<orv::i32>(f.data.size())), tag, additional,
                  1);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}
BENCHMARK(BM_GcmSeal)->ArgsProduct({{0, 1}, {16, 32}, {1350, 16384}});

void BM_GcmOpen(benchmark::State& state) {
  if (!select_path(state)) return;
  const int key_bytes = static_cast<int>(state.range(1));
  fixture f(key_bytes, static_cast<std::size_t>(state.range(2)));
  const orv::array_const_ref<u8> additional[] = {f.header};
  const orv::array_ref<u8> data(f.data.data(), static_cast<orv::i32>(f.data.size()));
  u8 tag[16];
  gcm_aes::seal(f.gcm, f.iv, data, tag, additional, 1);
  const std::vector<u8> sealed = f.data;
  // Check once: the sealed message opens to the original bytes.
  if (!gcm_aes::open(f.gcm, f.iv, data, tag, additional, 1) || f.data != std::vector<u8>(f.data.size(), 0x5c)) {
    state.SkipWithError("round trip failed");
    return;
  }
  for (auto _ : state) {
    // Opening decrypts in place, so each iteration first restores the sealed
    // bytes; that copy (a few percent of the time) is included.
    std::copy(sealed.begin(), sealed.end(), f.data.begin());
    benchmark::DoNotOptimize(gcm_aes::open(f.gcm, f.iv, data, tag, additional, 1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}
BENCHMARK(BM_GcmOpen)->ArgsProduct({{0, 1}, {16, 32}, {1350, 16384}});

}  // namespace
