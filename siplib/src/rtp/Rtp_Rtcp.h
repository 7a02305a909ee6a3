// Rtp_Rtcp.h: the RTCP packets a media stream sends and reads (RFC 3550
// section 6, RFC 4585 section 6.3.1, RFC 2032 section 5.2.1, RFC 3611
// section 4.7), and the rules for acting on received feedback.
//
// Writers append one packet to a growable byte array and finish it with
// finishPacket() (length field, padding). Readers take one packet as split
// from a compound packet (CompoundReader) and return false on a packet that is
// too short or of another type; they never read past the bytes they are
// given, and a record whose read failed is unusable.
// All multi-byte fields on the wire are big-endian.
// Owns: nothing beyond its records' values.
// Thread: thread-compatible records; the free functions are pure.
// Errors: writers throw as orv::array grows ("Requested capacity too large",
//   std::bad_alloc); readers report failure by their result only.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private::Rtcp {

using orv::i32;
using orv::i64;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

using Bytes = orv::array_const_ref<u8>;

// Packet types (RFC 3550 section 12.1, RFC 2032, RFC 4585, RFC 3611).
enum PacketType : u32 {
  FullIntraRequestType = 192,
  SenderReportType = 200,
  ReceiverReportType = 201,
  SourceDescriptionType = 202,
  PayloadFeedbackType = 206,
  ExtendedReportType = 207,
};

// Report blocks, chunks: the 5-bit count field bounds them.
inline constexpr u32 kMaxCount = 31;
inline constexpr i32 kReportBlockSize = 24;
// Payload-specific feedback message type 1: picture loss indication.
inline constexpr u32 kPictureLossIndication = 1;

// Sets the padding and the length field of the packet that starts at
// `packetStart` and runs to the array's end: with L bytes after the 4-byte
// header, pad = (4 - L mod 4) mod 4 bytes each holding the value pad are
// appended and the padding bit set (RFC 3550 section 6.4.1); the length
// becomes (L + pad) / 4. Precondition: packetStart + 4 <= out.size().
void finishPacket(orv::array<u8>& out, i32 packetStart);

// Whether a datagram is RTCP rather than RTP on a shared port: at least 4
// bytes, version 2, packet type 192-195 or 200-209 (RFC 5761 section 4).
[[nodiscard]] bool isRtcp(Bytes datagram) noexcept;

// Splits a compound packet (RFC 3550 section 6.1) by the length fields: each
// packet is (length + 1) x 4 bytes. The walk stops at fewer than 4 remaining
// bytes, at a version other than 2, or at a packet longer than what remains.
// The returned views point into the compound packet.
class CompoundReader {
 public:
  explicit CompoundReader(Bytes compound) noexcept : m_rest(compound) {}

  // The next packet, or false at the end of the walk.
  [[nodiscard]] bool next(Bytes& packet) noexcept;
  // The bytes not yet walked.
  Bytes rest() const noexcept { return m_rest; }

 private:
  Bytes m_rest;
};

// The packet type (byte 1) of a packet of at least 2 bytes.
inline u32 packetType(Bytes packet) noexcept {
  return packet.size() >= 2 ? packet[1] : 0;
}

// One reception report (RFC 3550 section 6.4.1), 24 bytes on the wire.
struct ReportBlock {
  u32 ssrc = 0;
  u32 fractionLost = 0;             // low 8 bits used
  u32 cumulativeLost = 0;           // low 24 bits used (two's complement)
  u32 extendedHighestSequence = 0;
  u32 jitter = 0;
  u32 lastSr = 0;                   // LSR: middle 32 bits of the NTP time
  u32 delaySinceLastSr = 0;         // DLSR: units of 1/65536 s

  void write(orv::array<u8>& out) const;
  // Exactly 24 bytes, else false.
  [[nodiscard]] bool read(Bytes bytes) noexcept;

  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  u32 ssrc = 0;
  u64 ntpTimestamp = 0;  // seconds since 1900 in the high word, fraction in the low
  u32 rtpTimestamp = 0;
  u32 packetCount = 0;
  u32 octetCount = 0;
  u32 blockCount = 0;  // at most 31
  ReportBlock blocks[kMaxCount];

  void write(orv::array<u8>& out) const;
  // False unless at least 28 bytes, type 200 and 28 + count x 24 bytes.
  [[nodiscard]] bool read(Bytes packet) noexcept;
};

struct ReceiverReport {
  u32 ssrc = 0;
  u32 blockCount = 0;  // at most 31
  ReportBlock blocks[kMaxCount];

  void write(orv::array<u8>& out) const;
  // False unless at least 8 bytes, type 201 and 8 + count x 24 bytes.
  [[nodiscard]] bool read(Bytes packet) noexcept;
};

// Source description (RFC 3550 section 6.5): per chunk the items CNAME (1)
// to PRIV (8); empty items are left out, longer ones cut to 255 bytes.
struct SourceDescription {
  static constexpr i32 kItemCount = 8;
  struct Chunk {
    u32 ssrc = 0;
    orv::string items[kItemCount];  // index 0 is CNAME (item type 1)
  };

  u32 chunkCount = 0;  // at most 31
  Chunk chunks[kMaxCount];

  void write(orv::array<u8>& out) const;
};

// Payload-specific feedback (RFC 4585 section 6.1); type 1 is a picture loss
// indication (section 6.3.1).
struct PayloadFeedback {
  u32 senderSsrc = 0;
  u32 mediaSsrc = 0;
  u32 feedbackType = 0;  // low 5 bits used

  void write(orv::array<u8>& out) const;
  // False unless at least 12 bytes and type 206.
  [[nodiscard]] bool read(Bytes packet) noexcept;
};

// Full intra request (RFC 2032 section 5.2.1).
struct FullIntraRequest {
  u32 ssrc = 0;

  void write(orv::array<u8>& out) const;
};

// VoIP Metrics Report Block (RFC 3611 section 4.7): each field is written in
// the width of its wire field.
struct VoipMetrics {
  u32 ssrc = 0;
  u32 lossRate = 0;           // 1 byte each from here ...
  u32 discardRate = 0;
  u32 burstDensity = 0;
  u32 gapDensity = 0;         // ... to here
  u32 burstDuration = 0;      // ms, 2 bytes
  u32 gapDuration = 0;        // ms, 2 bytes
  u32 roundTripDelay = 0;     // 2 bytes
  u32 endSystemDelay = 0;     // 2 bytes
  u32 signalLevel = 127;      // 1 byte each from here ...
  u32 noiseLevel = 127;
  u32 residualEchoReturnLoss = 127;
  u32 gmin = 16;
  u32 rFactor = 127;
  u32 externalRFactor = 127;
  u32 mosLq = 127;
  u32 mosCq = 127;            // ... to here
  u32 packetLossConcealment = 0;  // 2 bits of the receive configuration byte
  u32 jitterBufferAdaptive = 0;   // 2 bits
  u32 jitterBufferRate = 0;       // 4 bits
  u32 jitterBufferNominal = 0;    // 2 bytes each from here
  u32 jitterBufferMaximum = 0;
  u32 jitterBufferAbsoluteMaximum = 0;
  bool skip = false;  // a record with the flag set is not written

  static constexpr i32 kBlockSize = 36;  // with the 4-byte block header
};

struct ExtendedReport {
  u32 senderSsrc = 0;
  orv::array<VoipMetrics> records;

  void write(orv::array<u8>& out) const;
};

// ---------------------------------------------------------------------------
// Acting on received feedback. A picture loss indication or a full intra
// request makes the video encoder send a key frame, which costs many times
// the bit rate of other frames; receiver reports steer the sender's rate.

// With SRTP in use, only RTCP that passed SRTCP authentication may trigger a
// key frame or feed the loss and round-trip statistics: anyone who can reach
// the port could forge plain packets (RFC 3711 section 9.1).
enum class Protection { Plain, Srtp };
enum class Authenticated { No, Yes };
inline bool mayActOn(Protection protection, Authenticated authenticated) noexcept {
  return protection == Protection::Plain || authenticated == Authenticated::Yes;
}

// Lets through at most one key-frame request per 500 ms, so that a flood of
// PLI or FIR packets cannot make the encoder send nothing but key frames.
// Times are milliseconds of any monotonic clock the caller injects.
// Thread: thread-compatible.
class KeyFrameRequestLimiter {
 public:
  static constexpr i64 kMinimumIntervalMs = 500;

  // Whether a request arriving at `nowMs` is acted upon; an admitted request
  // starts the next interval.
  [[nodiscard]] bool admit(i64 nowMs) noexcept;

 private:
  bool m_admittedOnce = false;
  i64 m_lastAdmittedMs = 0;
};

}  // namespace Rtp::Private::Rtcp
