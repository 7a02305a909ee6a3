/* SRTP peer for the interop tests on libsrtp2's C API, for the suites that
 * pylibsrtp does not offer (AES-192 and AES-256 counter mode, RFC 6188).
 *
 * Usage: srtp_peer PROFILE TX_KEY_HEX RX_KEY_HEX, PROFILE being the suite
 * number 1-8 of SDES (3-6: AES_192_CM and AES_256_CM with HMAC_SHA1_80 or
 * _32). Same line protocol as srtp_peer.py: one command per input line
 * (protect-rtp, unprotect-rtp, protect-rtcp, unprotect-rtcp, then the packet
 * in hex), one output line each: the packet in hex or "error". */
#include <srtp2/srtp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { max_packet = 4096 };

static int set_policy(int profile, srtp_policy_t* policy) {
  switch (profile) {
    case 1:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 2:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 3:
      srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 4:
      srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 5:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 6:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy->rtcp);
      return 1;
    case 7:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy->rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy->rtcp);
      return 1;
    case 8:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy->rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy->rtcp);
      return 1;
    default:
      return 0;
  }
}

static int from_hex(const char* text, unsigned char* out, int capacity) {
  int n = 0;
  while (text[0] && text[1] && n < capacity) {
    unsigned int byte;
    if (sscanf(text, "%2x", &byte) != 1) break;
    out[n++] = (unsigned char)byte;
    text += 2;
  }
  return n;
}

static srtp_t make_session(int profile, const char* key_hex, srtp_ssrc_type_t direction, unsigned char* key) {
  srtp_policy_t policy;
  srtp_t session = NULL;
  memset(&policy, 0, sizeof(policy));
  if (!set_policy(profile, &policy)) return NULL;
  from_hex(key_hex, key, 64);
  policy.ssrc.type = direction;
  policy.key = key;
  policy.window_size = 128;
  policy.next = NULL;
  return srtp_create(&session, &policy) == srtp_err_status_ok ? session : NULL;
}

int main(int argc, char** argv) {
  static unsigned char tx_key[64], rx_key[64], packet[max_packet + SRTP_MAX_TRAILER_LEN];
  static char line[2 * max_packet + 64];
  srtp_t tx, rx;
  if (argc != 4 || srtp_init() != srtp_err_status_ok) return 2;
  tx = make_session(atoi(argv[1]), argv[2], ssrc_any_outbound, tx_key);
  rx = make_session(atoi(argv[1]), argv[3], ssrc_any_inbound, rx_key);
  if (!tx || !rx) return 2;
  while (fgets(line, sizeof(line), stdin)) {
    char* data = strchr(line, ' ');
    int length, status, i;
    if (!data) continue;
    *data++ = 0;
    length = from_hex(data, packet, max_packet);
    if (strcmp(line, "protect-rtp") == 0) {
      status = srtp_protect(tx, packet, &length);
    } else if (strcmp(line, "unprotect-rtp") == 0) {
      status = srtp_unprotect(rx, packet, &length);
    } else if (strcmp(line, "protect-rtcp") == 0) {
      status = srtp_protect_rtcp(tx, packet, &length);
    } else if (strcmp(line, "unprotect-rtcp") == 0) {
      status = srtp_unprotect_rtcp(rx, packet, &length);
    } else {
      return 2;
    }
    if (status != srtp_err_status_ok) {
      puts("error");
      continue;
    }
    for (i = 0; i < length; ++i) printf("%02x", packet[i]);
    putchar('\n');
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  srtp_shutdown();
  return 0;
}
