// Rtp_NetworkSendRules.h: the decisions and packet layouts of a media
// stream's send path, free of sockets and locks so that they can be tested
// on their own: when a payload, a telephone event or a keep-alive may go out,
// the RTP header with its marker rule, the RFC 4733 telephone-event
// packetiser, the keep-alive schedule, the RTCP compound report and the
// randomised report interval.
//
// The network's sender (Rtp_NetworkSend.cpp) reads its inputs under the
// stream lock and the network lock, asks these rules, and writes what they
// build.
// Owns: nothing beyond its records' values.
// Thread: thread-compatible records; the free functions are pure.
// Errors: the writers throw only as orv::array grows.
#pragma once

#include "Rtp_Rtcp.h"
#include "Rtp_Settings.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private::NetworkSend {

using orv::i32;
using orv::i64;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

// ---------------------------------------------------------------------------
// Send conditions.

// What the sender knows when a payload, event or keep-alive arrives.
struct Conditions {
  bool rtpSocketExists = false;
  bool started = false;          // the network is Started
  bool keyExchangeBusy = false;  // keyExchangeBusy() below
  // DTLS or ZRTP is Required while the stream has no SRTP session.
  bool keysRequiredButMissing = false;
  // The SRTP session's packet lifetime for our SSRC is used up.
  bool keysExhausted = false;
};

// A handshake is running: DTLS "Key Exchange in Progress" (2), or ZRTP from
// WaitingForCommitOrDhPart1 (6) to WaitingForConfirm2 (13) except
// Confirmed1 (11). Media sent now would go out under keys about to change.
bool keyExchangeBusy(u32 dtlsState, u32 zrtpState) noexcept;

// Keys are required but missing: a Required DTLS or ZRTP mode while the
// stream has no SRTP session.
bool keysRequiredButMissing(Settings::KeyExchangeMode dtls, Settings::KeyExchangeMode zrtp,
                            bool haveSrtpSession) noexcept;

// Whether an encoder should hand in payloads now. Exhausted keys do not
// count: the encoder keeps running, its payloads are dropped.
bool isReadyForPayloads(const Conditions& c) noexcept;
bool mayWritePayload(const Conditions& c) noexcept;
// `eventPayloadType` is negative when no telephone-event format was agreed.
bool mayWriteEvent(const Conditions& c, i32 eventPayloadType) noexcept;

// ---------------------------------------------------------------------------
// RTP packets (RFC 3550 section 5.1).

inline constexpr i32 kRtpHeaderSize = 12;

// The first packets of a network's life carry the marker bit whatever the
// caller says, so that a receiver that missed the start of the stream
// still resynchronises its play-out. `sequenceNumbersUsed` is the next
// sequence number minus the first one.
inline constexpr u32 kForcedMarkerPackets = 3;
inline bool isMarkerForced(u32 sequenceNumbersUsed) noexcept {
  return sequenceNumbersUsed < kForcedMarkerPackets;
}

// Replaces `out` with version 2, no padding, extension or CSRC, the marker
// and the payload type's low 7 bits, the sequence number, timestamp and
// SSRC (big-endian), then the payload.
void writeRtpPacket(orv::array<u8>& out, bool marker, u32 payloadType, u16 sequenceNumber, u32 timestamp, u32 ssrc,
                    orv::array_const_ref<u8> payload);

// ---------------------------------------------------------------------------
// Keep-alives: the encoder offers its frame of silence for every frame; one
// goes out only after more than 10 whole seconds without media, so that NAT
// bindings and the peer's idle timers stay alive through muted or held
// audio.

inline constexpr i64 kKeepAliveIdleSeconds = 10;

struct KeepAliveInputs {
  u32 timestamp = 0;
  u32 lastTimestamp = 0;       // of the last media, event or keep-alive packet
  i64 elapsedSeconds = 0;      // whole seconds since that packet
  bool force = false;
  bool keysRequiredButMissing = false;
};

// False when the timestamp repeats the last one, while keys are required but
// missing (an unprotected keep-alive would show the peer, and anyone on the
// path, plain RTP from a stream that must be secured; the key exchange's
// own traffic keeps the binding alive meanwhile), or, unless forced, within
// 10 whole seconds of the last packet.
bool isKeepAliveDue(const KeepAliveInputs& in) noexcept;

// ---------------------------------------------------------------------------
// RFC 4733 telephone events. One event is a run of packets that all carry
// the timestamp of its first packet; the first carries the marker; the end
// packet and its repetitions carry the final duration.

inline constexpr i32 kEventPayloadSize = 4;

struct EventPacket {
  bool marker = false;
  u32 timestamp = 0;       // the RTP timestamp of the event's first packet
  u32 rawDuration = 0;     // timestamp units since that packet
};

// Which packet of an event a call makes.
// States: idle (started false, ended true), in an event (started true,
//   ended false). next() without the end flag starts an event from idle
//   (marker) or continues one; with the end flag it ends the running event
//   and records the end timestamp; further end calls repeat the final
//   packet and change nothing. The network returns it to idle (a
//   value-initialised record) whenever it leaves Started or is started
//   again.
struct TelephoneEventState {
  bool started = false;
  bool ended = true;
  u32 startTimestamp = 0;  // of the event's first packet
  u32 endTimestamp = 0;    // where the event was ended

  EventPacket next(u32 timestamp, bool end) noexcept;
};

// The duration field: at least 1 and at most 65535; when
// `enforce8kHzUnits` is on and the clock runs at another rate, converted to
// 8 kHz units (peers that assume an 8 kHz clock for events). A rate of 0
// (unknown) is not converted.
u16 eventDuration(u32 rawDuration, bool enforce8kHzUnits, u32 clockRateKhz) noexcept;

// Appends the 4-byte payload: event code, the end bit with the volume's low
// 6 bits (the upper two bits of that byte are the E and R flags, which a
// volume setting must never set), and the duration.
void appendEventPayload(orv::array<u8>& out, u8 eventCode, bool end, u32 volume, u16 duration);

// ---------------------------------------------------------------------------
// RTCP (RFC 3550 section 6): which packets a report holds, what they say,
// and when the next one goes out.

enum RtcpFlags : u32 {
  kSenderReport = 1,
  kReceiverReport = 2,
  kSourceDescription = 4,
  kPictureLossIndication = 8,
};
inline constexpr u32 kPeriodicReport = kSenderReport | kSourceDescription;
inline constexpr u32 kStartReport = kReceiverReport | kSourceDescription;
inline constexpr u32 kKeyFrameRequest = kSenderReport | kSourceDescription | kPictureLossIndication;

struct RtcpReportInputs {
  u32 ourSsrc = 0;
  u32 remoteSsrc = 0;
  u64 rtpPacketsSent = 0;      // a sender report needs at least one
  u64 payloadOctetsSent = 0;
  u64 ntpTime = 0;             // the media clock now
  u32 rtpTimestamp = 0;        // its RTP timestamp
  const Rtcp::ReportBlock* reportBlock = nullptr;  // about the current remote source, or none
  // The audio stream's VoIP metrics, or none (video streams, no source).
  const Rtcp::VoipMetrics* voipMetrics = nullptr;
  orv::string_const_ref cname;
};

// The packets a compound report holds: a sender report turns into a receiver
// report while no RTP was sent (RFC 3550 section 6.4).
u32 effectiveRtcpFlags(u32 flags, u64 rtpPacketsSent) noexcept;

// Replaces `out` with the compound packet of `effectiveRtcpFlags(flags)`:
// sender report, receiver report with the VoIP metrics extended report,
// SDES with the CNAME, picture loss indication, in this order. RTP counts
// above 32 bits wrap as the wire fields do.
void writeRtcpReport(orv::array<u8>& out, u32 flags, const RtcpReportInputs& in);

// A VoIP metrics block with the fields the metrics source does not measure
// preset to 127 ("unavailable", RFC 3611 section 4.7).
Rtcp::VoipMetrics presetVoipMetrics() noexcept;

// The full intra request (RFC 2032 section 5.2.1) the media thread sends
// for a local key-frame request, replacing `out`.
void writeFullIntraRequest(orv::array<u8>& out, u32 ourSsrc);

// Reports go out every 2.5 to 7.5 s, uniformly spread so that the streams
// of many calls started together do not report in step (RFC 3550 section
// 6.3.5 randomises for the same reason). `draw` is a value in [0, 5000].
inline constexpr u32 kRtcpIntervalMinimumMs = 2500;
inline constexpr u32 kRtcpIntervalSpreadMs = 5000;
inline u32 rtcpIntervalMs(u32 draw) noexcept {
  return kRtcpIntervalMinimumMs + (draw > kRtcpIntervalSpreadMs ? kRtcpIntervalSpreadMs : draw);
}

}  // namespace Rtp::Private::NetworkSend
