#include "Rtp_NetworkSrtp.h"

#include <cstring>

#include "Rtp_NetworkSrtpTransform.h"
#include "orv_check.h"
#include "orv_convert.h"
#include "orv_hash_sha1.h"
#include "orv_srtp_profile.h"

namespace Rtp::Private {
namespace {

constexpr i64 kSequenceSpan = 65536;
constexpr i64 kHalfSequenceSpan = 32768;

void putBe32(orv::hash::sha1::computer_optimized& hash, u32 value) noexcept {
  const u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                       static_cast<u8>(value)};
  hash.put(orv::array_const_ref<u8>(bytes, 4));
}

}  // namespace

std::unique_ptr<NetworkSrtp::Keys> NetworkSrtp::Keys::forProfile(u32 profile) {
  auto keys = std::make_unique<Keys>();
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  keys->profile = profile;
  keys->maxSrtpPackets = suite.srtp_max_lifetime;
  keys->maxSrtcpPackets = suite.srtcp_max_lifetime;
  return keys;
}

void NetworkSrtp::Keys::fingerprint(u8 (&out)[20]) const noexcept {
  orv::hash::sha1::computer_optimized hash;
  putBe32(hash, 4);
  putBe32(hash, profile);
  for (const orv::array<u8>* bytes : {&localMasterKey, &localMasterSalt, &remoteMasterKey, &remoteMasterSalt, &mki}) {
    putBe32(hash, static_cast<u32>(bytes->size()));
    hash.put(bytes->ref());
  }
  for (const u64 value : {maxSrtpPackets, maxSrtcpPackets, static_cast<u64>(keyDerivationRate)}) {
    putBe32(hash, 8);
    putBe32(hash, static_cast<u32>(value >> 32));
    putBe32(hash, static_cast<u32>(value));
  }
  const auto digest = hash.finish();
  std::memcpy(out, digest.data(), sizeof(out));
}

bool NetworkSrtp::ReplayWindow::isReplayed(i64 index) const noexcept {
  const i64 d = index - base;
  return d < 0 || (d < kSize && flags[d] != 0);
}

void NetworkSrtp::ReplayWindow::accept(i64 index) noexcept {
  const auto advance = [this](i64 by) {
    if (by >= kSize) {
      std::memset(flags, 0, sizeof(flags));
    } else if (by > 0) {
      std::memmove(flags, flags + by, static_cast<std::size_t>(kSize - by));
      std::memset(flags + kSize - by, 0, static_cast<std::size_t>(by));
    }
    base += by;
  };
  if (index - base >= kSize) {
    i64 received = 0;
    while (received < kSize && flags[received] != 0) ++received;
    advance(received);
    if (index - base >= kSize) advance(index - base - (kSize - 1));
  }
  if (index - base >= 0) flags[index - base] = 1;
}

NetworkSrtp::PacketIndex estimatePacketIndex(u64 roc, i64 highest, u16 sequenceNumber) noexcept {
  NetworkSrtp::PacketIndex estimate;
  const i64 seq = sequenceNumber;
  i64 v = static_cast<i64>(roc);
  estimate.rocGuess = 1;
  if (highest < kHalfSequenceSpan) {
    if (seq - highest > kHalfSequenceSpan) {
      v = static_cast<i64>(roc) - 1;  // -1 when ROC is 0: a negative index, always refused
      estimate.rocGuess = 0;
    }
  } else if (highest - kHalfSequenceSpan > seq) {
    v = static_cast<i64>((roc + 1) & 0xffffffffu);
    estimate.rocGuess = 2;
  }
  estimate.roc = static_cast<u64>(v);
  estimate.index = v * kSequenceSpan + seq;
  return estimate;
}

NetworkSrtp::NetworkSrtp(orv::string_const_ref ownerLogName, std::unique_ptr<Keys> keys, bool ignoreRfc7714Errata4938)
    : NetworkSrtp(ownerLogName, std::move(keys), nullptr, ignoreRfc7714Errata4938) {}

NetworkSrtp::NetworkSrtp(orv::string_const_ref ownerLogName, std::unique_ptr<Keys> rtpKeys,
                         std::unique_ptr<Keys> rtcpKeys, bool ignoreRfc7714Errata4938)
    : m_logName(ownerLogName) {
  orv::append_indexed(m_logName, "Srtp", reinterpret_cast<std::uintptr_t>(this));
  m_transform = Transform::create(std::move(rtpKeys), std::move(rtcpKeys), ignoreRfc7714Errata4938, m_logName);
  orv::throw_if(!m_transform, "SRTP key material does not fit its profile", ORV_HERE);
}

NetworkSrtp::~NetworkSrtp() = default;

template <class Context>
i32 NetworkSrtp::lowerBound(const orv::array<Context>& contexts, u32 ssrc) noexcept {
  i32 low = 0;
  i32 high = contexts.size();
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    if (contexts[middle].ssrc < ssrc) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

template <class Context>
Context* NetworkSrtp::find(orv::array<Context>& contexts, u32 ssrc) noexcept {
  const i32 at = lowerBound(contexts, ssrc);
  return at < contexts.size() && contexts[at].ssrc == ssrc ? &contexts[at] : nullptr;
}

template <class Context>
const Context* NetworkSrtp::find(const orv::array<Context>& contexts, u32 ssrc) noexcept {
  const i32 at = lowerBound(contexts, ssrc);
  return at < contexts.size() && contexts[at].ssrc == ssrc ? &contexts[at] : nullptr;
}

template <class Context>
Context& NetworkSrtp::findOrInsert(orv::array<Context>& contexts, u32 ssrc) {
  const i32 at = lowerBound(contexts, ssrc);
  if (at < contexts.size() && contexts[at].ssrc == ssrc) return contexts[at];
  Context fresh;
  fresh.ssrc = ssrc;
  contexts.insert(at, fresh);
  return contexts[at];
}

// Stores a receive context that just authenticated its first packet,
// evicting the least recently used one when the session holds the most.
template <class Context>
void NetworkSrtp::storeReceiveContext(orv::array<Context>& contexts, const Context& context) {
  if (contexts.size() >= kMaxReceiveContexts) {
    i32 oldest = 0;
    for (i32 i = 1; i < contexts.size(); ++i) {
      if (contexts[i].lastUse < contexts[oldest].lastUse) oldest = i;
    }
    contexts.erase(oldest, 1);
  }
  contexts.insert(lowerBound(contexts, context.ssrc), context);
}

void NetworkSrtp::protectRtp(orv::array<u8>& packet, u16 sequenceNumber, u32 ssrc, i32 payloadLength) {
  SrtpSendContext& context = findOrInsert(m_srtpSend, ssrc);
  if (!context.initialised) {
    context.highest = sequenceNumber;
    context.initialised = true;
  }
  const PacketIndex index = estimatePacketIndex(context.roc, context.highest, sequenceNumber);
  m_transform->protectRtp(packet, index, ssrc, payloadLength);
  if (index.rocGuess == 1) {
    context.highest = std::max<i64>(context.highest, sequenceNumber);
  } else if (index.rocGuess == 2) {
    context.highest = sequenceNumber;
    context.roc = index.roc;
  }
  ++context.packetsSent;
}

NetworkSrtp::Result NetworkSrtp::unprotectRtp(orv::array<u8>& payload, u16 sequenceNumber, u32 ssrc,
                                              orv::array_const_ref<u8> wholePacket) {
  // A source's context is stored only once a packet authenticated; until
  // then a provisional one, starting at this packet, decides.
  SrtpReceiveContext provisional;
  SrtpReceiveContext* context = find(m_srtpReceive, ssrc);
  if (context == nullptr) {
    provisional.ssrc = ssrc;
    provisional.highest = sequenceNumber;
    provisional.initialised = true;
    context = &provisional;
  }
  const PacketIndex index = estimatePacketIndex(context->roc, context->highest, sequenceNumber);
  if (context->window.isReplayed(index.index)) return Replayed;
  const Result result = m_transform->unprotectRtp(payload, index, ssrc, wholePacket);
  if (result != Ok) return result;
  if (index.rocGuess == 1) {
    context->highest = std::max<i64>(context->highest, sequenceNumber);
  } else if (index.rocGuess == 2) {
    context->highest = sequenceNumber;
    context->roc = index.roc;
  }
  context->window.accept(index.index);
  context->lastUse = ++m_useClock;
  if (context == &provisional) storeReceiveContext(m_srtpReceive, provisional);
  return Ok;
}

void NetworkSrtp::protectRtcp(orv::array<u8>& packet, u32 senderSsrc) {
  SrtcpSendContext& context = findOrInsert(m_srtcpSend, senderSsrc);
  m_transform->protectRtcp(packet, context.nextIndex, senderSsrc);
  context.nextIndex = (context.nextIndex + 1) & 0x7fffffff;
  ++context.packetsSent;
}

NetworkSrtp::Result NetworkSrtp::unprotectRtcp(orv::array<u8>& packet, u32 senderSsrc) {
  SrtcpReceiveContext provisional;
  SrtcpReceiveContext* context = find(m_srtcpReceive, senderSsrc);
  if (context == nullptr) {
    provisional.ssrc = senderSsrc;
    context = &provisional;
  }
  i64 index = 0;
  const Result result = m_transform->unprotectRtcp(index, packet, senderSsrc, context->window);
  if (result != Ok) return result;
  context->window.accept(index);
  context->lastUse = ++m_useClock;
  if (context == &provisional) storeReceiveContext(m_srtcpReceive, provisional);
  return Ok;
}

bool NetworkSrtp::isKeyLifetimeExhausted(u32 ssrc) const noexcept {
  if (const SrtpSendContext* context = find(m_srtpSend, ssrc)) {
    if (context->packetsSent >= m_transform->rtpKeys().maxSrtpPackets) return true;
  }
  if (const SrtcpSendContext* context = find(m_srtcpSend, ssrc)) {
    if (context->packetsSent >= m_transform->srtcpKeys().maxSrtcpPackets) return true;
  }
  return false;
}

}  // namespace Rtp::Private
