// Rtp_BenchLoopback.h: what the network benchmarks share: libsrtp2 sessions
// for AES_CM_128_HMAC_SHA1_80 (the peer's side of their SRTP) and the
// loopback interface their networks bind.
#pragma once

#include <srtp2/srtp.h>

#include <cstring>

#include "orv_net_address.h"
#include "orv_net_interface_detector.h"
#include "orv_types.h"

namespace Rtp::Bench {

// A libsrtp2 session for every SSRC in one direction, keyed with 16 bytes
// of master key and 14 of salt from `key` (which must outlive the call
// only). Null when libsrtp2 refuses it.
inline srtp_t libsrtpSession(srtp_ssrc_type_t direction, const orv::u8* key) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  (void)initialised;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = const_cast<orv::u8*>(key);
  policy.window_size = 128;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

// 127.0.0.1 on `lo`, up.
inline orv::network::interface_info loopbackInterface() {
  orv::network::interface_info lo;
  lo.name = orv::string("lo");
  lo.address = orv::network::address::parse("127.0.0.1", 0);
  lo.kind = orv::network::interface_kind::loopback;
  lo.flags = orv::network::interface_flags::up | orv::network::interface_flags::loopback;
  return lo;
}

}  // namespace Rtp::Bench
