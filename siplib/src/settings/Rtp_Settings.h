// Rtp_Settings.h: the RTP settings that the network, SRTP, DTLS and ZRTP
// read: the SRTP switches, the DTLS-SRTP settings and the ZRTP settings,
// under the keys the settings store uses. Plain values; the settings
// subsystem fills them.
// Thread: thread-compatible values; readers take a copy when a session or
//   stream is created.
// Errors: none.
#pragma once

#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Settings {

using orv::u32;
using orv::u8;

// Key-exchange modes for DTLS and ZRTP: 0 "Disabled", 1 "Best Effort",
// 2 "Required".
enum class KeyExchangeMode : u32 { Disabled = 0, BestEffort = 1, Required = 2 };

// A list entry with "Identifier" and "Enabled".
struct Choice {
  orv::string identifier;
  bool enabled = true;
};

// A decoded PEM block: label and DER bytes.
struct PemBlock {
  orv::string label;
  orv::array<u8> der;
};

struct Srtp {
  // Places a 12-byte AEAD master salt in the key derivation as RFC 7714
  // printed it, not as its erratum 4938 corrects it; read when an SRTP
  // session is created.
  bool IgnoreRfc7714Errata4938 = false;

  struct Dtls {
    KeyExchangeMode Mode = KeyExchangeMode::BestEffort;
    struct TlsOptions {
      orv::string MinVersion;
      orv::string MaxVersion;
      u32 MinRsaModulusSizeInBits = 1024;
      u32 MinDhModulusSizeInBits = 1024;
      u32 DhModulusIsPrimeTestIterationCount = 0;
      orv::array<Choice> CipherSuites;
      orv::array<Choice> EllipticCurves;
    } TlsOptions;
    orv::array<Choice> CipherSuites;  // SRTP suites by name (orv_srtp_profile.h)
    orv::array<PemBlock> Certificate;
    bool UseRtpSavpTransportByDefault = false;
  } Dtls;
};

struct Zrtp {
  KeyExchangeMode Mode = KeyExchangeMode::Disabled;
  orv::array<Choice> KeyAgreements;
  orv::array<Choice> Ciphers;
  orv::array<Choice> Authentications;
  orv::array<Choice> Sases;
  bool EnablePreShared = false;
  bool Zfone0_92Compatibility = false;  // "Zfone0.92Compatibility"
  bool FreeswitchCompatibility = false;
  u32 MaxPacketRetransmissionCount = 0;
  u32 ProtocolTimeoutInSeconds = 0;
};

}  // namespace Rtp::Settings
