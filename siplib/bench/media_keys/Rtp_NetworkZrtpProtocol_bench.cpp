// A whole ZRTP key agreement (Hello to Confirmed on both sides: key pairs,
// DH results, key derivation, every message built, checked and parsed)
// between two of our endpoints, beside the same between two libbzrtp
// contexts; DH3k, EC25 and EC38 with S256/S384, AES1 and HS32, no retained
// secrets.
// peer: libbzrtp (bzrtp_processMessage and bzrtp_iterate between two
// contexts in memory). Each side's packets go straight to the other; time
// moves by ticks, not by the clock. Debian's libbzrtp offers no EC25 or
// EC38 (its elliptic agreements are X25519 and X448): beside our EC25 and
// EC38 it runs X255 as the nearest reference.
// A second pair measures the time to Confirmed at 5 % loss in virtual
// milliseconds (the counter "virtual_ms"), averaged over seeded DH3k runs;
// both engines repeat on their own schedules.
// Each run checks its result once: both of our sides end confirmed with the
// same SAS, both bzrtp contexts secure with the key agreement asked for.
#include <benchmark/benchmark.h>
#include <bzrtp/bzrtp.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_ZrtpCache.h"
#include "orv_message_loop.h"

namespace {

using Rtp::Private::NetworkZrtp;
using orv::u8;
using orv::u32;

Rtp::Settings::Choice benchChoice(const char* name) {
  Rtp::Settings::Choice choice;
  choice.identifier = orv::string(name);
  choice.enabled = true;
  return choice;
}

// One of our endpoints with its own session, stream and cache.
struct OurSide {
  OurSide(const char* keyAgreement, u8 zidByte, std::deque<std::vector<u8>>* outbox)
      : session(orv::shared_ptr<orv::message::dispatcher>()) {
    Rtp::Bridge::Zrtp::Zid zid;
    zid.fill(zidByte);
    cache = std::make_unique<Rtp::Bridge::Zrtp::MemoryCache>(zid);
    session.audioStream = &stream;
    stream.name = orv::string("bench");
    owner.session = &session;
    owner.stream = &stream;
    owner.zrtpCache = cache.get();
    owner.sendZrtpPacket = [outbox](orv::array_const_ref<u8> bytes) { outbox->emplace_back(bytes.begin(), bytes.end()); };
    Rtp::Settings::Zrtp settings;
    settings.KeyAgreements = {benchChoice(keyAgreement)};
    settings.Ciphers = {benchChoice("AES_128_CM"), benchChoice("AES_256_CM")};
    settings.Authentications = {benchChoice("HMAC_SHA1_32")};
    settings.Sases = {benchChoice("Base32")};
    settings.MaxPacketRetransmissionCount = 10;
    settings.ProtocolTimeoutInSeconds = 15;
    engine = std::make_unique<NetworkZrtp>(&owner, settings);
  }
  bool confirmed() {
    const u32 state = engine->state();
    return state == NetworkZrtp::Confirmed1 || state == NetworkZrtp::Confirmed2;
  }

  std::unique_ptr<Rtp::Bridge::Zrtp::MemoryCache> cache;
  Rtp::Private::SessionSharedState session;
  Rtp::Private::StreamSharedState stream;
  Rtp::Private::NetworkOwner owner;
  std::unique_ptr<NetworkZrtp> engine;
};

// Delivers what is queued, dropping each packet with `lossPercent`.
void deliver(std::deque<std::vector<u8>>& queue, NetworkZrtp& to, std::mt19937& random, u32 lossPercent) {
  while (!queue.empty()) {
    std::vector<u8> packet = std::move(queue.front());
    queue.pop_front();
    if (lossPercent != 0 && random() % 100 < lossPercent) continue;
    to.processIncomingPacket(packet.data(), static_cast<orv::i32>(packet.size()));
  }
}

// One agreement; returns the ticks it took (0 when it did not finish).
u32 ourAgreement(const char* keyAgreement, u32 lossPercent, std::mt19937& random) {
  std::deque<std::vector<u8>> toB, toA;
  OurSide a(keyAgreement, 0xA1, &toB), b(keyAgreement, 0xB1, &toA);
  a.engine->reset();
  a.engine->start(0);
  b.engine->reset();
  b.engine->start(0);
  for (u32 tick = 1; tick <= 2000; ++tick) {
    a.engine->retransmissionTick();
    b.engine->retransmissionTick();
    deliver(toB, *b.engine, random, lossPercent);
    deliver(toA, *a.engine, random, lossPercent);
    if (a.confirmed() && b.confirmed()) return tick;
  }
  return 0;
}

bool ourSasAgrees(const char* keyAgreement) {
  std::deque<std::vector<u8>> toB, toA;
  OurSide a(keyAgreement, 0xA1, &toB), b(keyAgreement, 0xB1, &toA);
  std::mt19937 random(1);
  a.engine->reset();
  a.engine->start(0);
  b.engine->reset();
  b.engine->start(0);
  for (int tick = 0; tick < 200 && !(a.confirmed() && b.confirmed()); ++tick) {
    a.engine->retransmissionTick();
    b.engine->retransmissionTick();
    deliver(toB, *b.engine, random, 0);
    deliver(toA, *a.engine, random, 0);
  }
  return a.confirmed() && b.confirmed() && !a.stream.security.zrtp.endToEndSas.text.empty() &&
         a.stream.security.zrtp.endToEndSas.text == b.stream.security.zrtp.endToEndSas.text;
}

orv::message_loop& benchLoop() {
  // The endpoints post their tick to the process loop; the benchmark never
  // runs it and ticks them itself.
  static orv::message_loop loop;
  return loop;
}

void BM_ZrtpAgreementOurs(benchmark::State& state, const char* keyAgreement) {
  benchLoop();
  if (!ourSasAgrees(keyAgreement)) std::abort();
  std::mt19937 random(1);
  for (auto _ : state) benchmark::DoNotOptimize(ourAgreement(keyAgreement, 0, random));
}

// ---- libbzrtp ----

struct BzrtpSide {
  bzrtpContext_t* context = nullptr;
  u32 ssrc = 0;
  std::deque<std::vector<u8>>* outbox = nullptr;
  bool secure = false;
  uint8_t keyAgreement = 0;
};

int bzrtpSend(void* data, const uint8_t* packet, uint16_t length) {
  auto* side = static_cast<BzrtpSide*>(data);
  side->outbox->emplace_back(packet, packet + length);
  return 0;
}

int bzrtpSecure(void* data, const bzrtpSrtpSecrets_t* secrets, int32_t) {
  auto* side = static_cast<BzrtpSide*>(data);
  side->secure = true;
  side->keyAgreement = secrets->keyAgreementAlgo;
  return 0;
}

void bzrtpDeliver(std::deque<std::vector<u8>>& queue, BzrtpSide& to, std::mt19937& random, u32 lossPercent) {
  while (!queue.empty()) {
    std::vector<u8> packet = std::move(queue.front());
    queue.pop_front();
    if (lossPercent != 0 && random() % 100 < lossPercent) continue;
    bzrtp_processMessage(to.context, to.ssrc, packet.data(), static_cast<uint16_t>(packet.size()));
  }
}

// One agreement; `keyAgreement` reports what the contexts agreed on.
// Returns the virtual milliseconds it took (0 when it did not finish).
u32 bzrtpAgreement(uint8_t wanted, u32 lossPercent, std::mt19937& random, uint8_t* keyAgreement) {
  std::deque<std::vector<u8>> toB, toA;
  BzrtpSide a{bzrtp_createBzrtpContext(), 1, &toB}, b{bzrtp_createBzrtpContext(), 2, &toA};
  uint8_t hash[7] = {wanted == ZRTP_KEYAGREEMENT_EC38 ? uint8_t{ZRTP_HASH_S384} : uint8_t{ZRTP_HASH_S256}};
  uint8_t cipher[7] = {ZRTP_CIPHER_AES1, ZRTP_CIPHER_AES3}, tag[7] = {ZRTP_AUTHTAG_HS32}, sas[7] = {ZRTP_SAS_B32};
  uint8_t agreement[7] = {wanted};
  for (BzrtpSide* side : {&a, &b}) {
    bzrtpCallbacks_t callbacks{};
    callbacks.bzrtp_sendData = bzrtpSend;
    callbacks.bzrtp_startSrtpSession = bzrtpSecure;
    bzrtp_setCallbacks(side->context, &callbacks);
    bzrtp_setSupportedCryptoTypes(side->context, ZRTP_HASH_TYPE, hash, 1);
    bzrtp_setSupportedCryptoTypes(side->context, ZRTP_CIPHERBLOCK_TYPE, cipher, 2);
    bzrtp_setSupportedCryptoTypes(side->context, ZRTP_AUTHTAG_TYPE, tag, 1);
    bzrtp_setSupportedCryptoTypes(side->context, ZRTP_KEYAGREEMENT_TYPE, agreement, 1);
    bzrtp_setSupportedCryptoTypes(side->context, ZRTP_SAS_TYPE, sas, 1);
    bzrtp_initBzrtpContext(side->context, side->ssrc);
    bzrtp_setClientData(side->context, side->ssrc, side);
  }
  bzrtp_startChannelEngine(a.context, a.ssrc);
  bzrtp_startChannelEngine(b.context, b.ssrc);
  u32 took = 0;
  // Its timers read the time given to bzrtp_iterate: 10 ms a step.
  for (uint64_t ms = 10; ms <= 100000 && took == 0; ms += 10) {
    bzrtpDeliver(toB, b, random, lossPercent);
    bzrtpDeliver(toA, a, random, lossPercent);
    bzrtp_iterate(a.context, a.ssrc, ms);
    bzrtp_iterate(b.context, b.ssrc, ms);
    if (a.secure && b.secure) took = static_cast<u32>(ms);
  }
  *keyAgreement = a.keyAgreement;
  bzrtp_destroyBzrtpContext(a.context, a.ssrc);
  bzrtp_destroyBzrtpContext(b.context, b.ssrc);
  return took;
}

void BM_ZrtpAgreementBzrtp(benchmark::State& state, uint8_t keyAgreement) {
  std::mt19937 random(1);
  uint8_t agreed = 0;
  if (bzrtpAgreement(keyAgreement, 0, random, &agreed) == 0 || agreed != keyAgreement) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(bzrtpAgreement(keyAgreement, 0, random, &agreed));
}

// ---- time to Confirmed at 5 % loss ----

constexpr int kLossRuns = 40;

// Runs `agreement` (returning virtual milliseconds, 0 when unfinished)
// kLossRuns times and reports the mean of the finished ones.
template <class Agreement>
void measureAtLoss(benchmark::State& state, Agreement agreement) {
  double total = 0;
  int finished = 0;
  for (auto _ : state) {
    std::mt19937 random(7);
    total = 0;
    finished = 0;
    for (int run = 0; run < kLossRuns; ++run) {
      const double ms = agreement(random);
      if (ms != 0) {
        total += ms;
        ++finished;
      }
    }
  }
  state.counters["virtual_ms"] = finished != 0 ? total / finished : 0;
  state.counters["finished"] = finished;
}

void BM_ZrtpConfirmedAtLossOurs(benchmark::State& state) {
  benchLoop();
  measureAtLoss(state, [](std::mt19937& random) { return ourAgreement("DH_P3072", 5, random) * 50.0; });
}

void BM_ZrtpConfirmedAtLossBzrtp(benchmark::State& state) {
  measureAtLoss(state, [](std::mt19937& random) {
    uint8_t agreed = 0;
    return static_cast<double>(bzrtpAgreement(ZRTP_KEYAGREEMENT_DH3k, 5, random, &agreed));
  });
}

}  // namespace

BENCHMARK_CAPTURE(BM_ZrtpAgreementOurs, DH3k, "DH_P3072")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZrtpAgreementBzrtp, DH3k, uint8_t{ZRTP_KEYAGREEMENT_DH3k})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZrtpAgreementOurs, EC25, "ECDH_P256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZrtpAgreementBzrtp, X255, uint8_t{ZRTP_KEYAGREEMENT_X255})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZrtpAgreementOurs, EC38, "ECDH_P384")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrtpConfirmedAtLossOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZrtpConfirmedAtLossBzrtp)->Unit(benchmark::kMillisecond)->Iterations(1);
