// Rtp_SessionSettings.h: the RTP settings a media session reads (its own
// copy, taken when the call creates it): transport profile, rtcp-mux, the
// SRTP key-exchange modes of each call direction, NAT traversal and ICE,
// the codec lists per network type, telephone events, the SDP address
// rewriting and the MSRP limits. Plain values under the keys of the
// settings store; the settings subsystem fills them.
// Thread: thread-compatible values.
// Errors: none; toLogText() only grows a text.
#pragma once

#include "Rtp_BridgeCodec.h"
#include "Rtp_Settings.h"
#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Settings {

using orv::i32;

enum class RtpProfile : u32 { Avp = 0, Avpf = 1 };

// NatTraversal "Mode": 0 "Disabled", 1 "Stun", 2 "Turn", 3 "Turn or Stun",
// 4 "Turn Always", 5 "Ice with Stun", 6 "Ice with Turn".
enum class NatTraversalMode : u32 {
  Disabled = 0, Stun = 1, Turn = 2, TurnOrStun = 3, TurnAlways = 4, IceWithStun = 5, IceWithTurn = 6
};

struct TurnServer {
  bool Enabled = true;
  orv::string Address;
  orv::string UserName;
  orv::string Password;  // never logged (toLogText() masks it)
  orv::string UserAgent;
  bool RequireResponseMAC = false;
};

struct NatTraversalSettings {
  NatTraversalMode Mode = NatTraversalMode::Disabled;
  struct IceSettings {
    u32 Variant = 0;  // 0 "Standard"
    u32 MaxCandidatePairCountPerMediaStream = 100;
    u32 MeritOfTypeOfDefaultCandidate = 0;
  } Ice;
  bool SymmetricNat = false;
  bool UseIncomingMediaAddressForOutgoingMedia = false;
  orv::array<TurnServer> TurnServers;
};

// The SRTP key exchanges a session uses for one call direction.
struct SessionSrtp {
  struct SdesSettings {
    KeyExchangeMode Mode = KeyExchangeMode::BestEffort;
    orv::array<Choice> CryptoSuites;  // SDES suite names (orv_srtp_profile.h), in preference order
  } Sdes;
  struct DtlsSettings {
    KeyExchangeMode Mode = KeyExchangeMode::Disabled;
    bool UseRtpSavpTransportByDefault = false;
  } Dtls;
  struct ZrtpSettings {
    KeyExchangeMode Mode = KeyExchangeMode::Disabled;
  } Zrtp;
};

struct CodecOptions {
  u32 PacketTimeInMilliSeconds = 20;
  bool EnforceOurPacketTime = false;
  Bridge::CodecParameters parameters;  // what the codecs' fmtp readers and writers exchange
};

// The delay bounds of a jitter buffer (ms).
struct JitterBufferSettings {
  struct Delay {
    u32 Min = 40;
    u32 Max = 500;
  } DelayInMilliSeconds;
};

struct NetworkTypeSettings {
  struct CodecLists {
    orv::array<orv::string> Audio;  // PayloadNumber of each configured codec, in preference order
    orv::array<orv::string> Video;
  } Codecs;
  Rtp::Settings::CodecOptions CodecOptions;
  bool HonorTheirCodecList = false;
  struct JitterBuffers {
    JitterBufferSettings Audio;
    JitterBufferSettings Video;
  } JitterBuffer;
};

// AddressTransformation values: None 0, PrivateIpv4 1.
enum class AddressTransformationValue : u32 { None = 0, PrivateIpv4 = 1 };

struct SdpSettings {
  struct RemoteKinds {
    AddressTransformationValue RemoteUnknown = AddressTransformationValue::None;
    AddressTransformationValue RemoteIpv4 = AddressTransformationValue::None;
    AddressTransformationValue RemoteIpv6 = AddressTransformationValue::None;
  };
  struct Transformations {
    RemoteKinds LocalIpv4;
    RemoteKinds LocalIpv6;
    RemoteKinds LocalDsLite;
  } AddressTransformation;
  orv::string PrivateIpv4;
  bool IncludeRtpmapForWellKnownCodecs = false;
};

struct MsrpSettings {
  u32 MaxTextMessageSizeInBytes = 65536;
  u32 MaxTimeToWaitForMissingChunksInSeconds = 30;
  orv::array<orv::string> ContentTypes;  // MIME texts, in order
};

struct Session {
  orv::string AccountId;
  RtpProfile Profile = RtpProfile::Avp;
  bool EnableRtcpMux = true;
  bool EnableWmsSemantic = false;
  orv::string CName;
  struct PortRange {
    u32 Start = 1025;
    u32 End = 65535;
  } RtpPortRange;
  u32 MaxTimeToWaitForWorkingNetworkInMilliSeconds = 60000;
  NatTraversalSettings NatTraversal;
  SessionSrtp OutgoingSrtp;  // calls we place
  SessionSrtp IncomingSrtp;  // calls we receive
  struct NetworkTypes {
    NetworkTypeSettings Wifi;
    NetworkTypeSettings ThreeG;
  } PerNetworkType;
  struct Dtmf {
    bool Enabled = true;
    bool NegotiateOnly8kHzClockRate = false;
  } DtmfRfc2833;
  SdpSettings Sdp;
  MsrpSettings Msrp;
};

// "Disabled", "Best Effort", "Required"; "!!!" for any other value.
orv::string_const_ref keyExchangeModeText(KeyExchangeMode mode) noexcept;

// The settings as indented XML under the element `root` for the session's
// creation log entry. Every TURN server's Password is written as "********".
orv::string toLogText(const Session& settings, orv::string_const_ref root);

}  // namespace Rtp::Settings
