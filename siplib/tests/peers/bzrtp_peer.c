/* ZRTP peer for the interop tests on libbzrtp (GPL-3; test-only, never linked
 * into the product), with libsrtp2 for the media it then receives.
 *
 * Usage: bzrtp_peer CACHE_DB LOCAL_PORT REMOTE_PORT [OPTION...]
 *   ka=DH3k|DH2k|EC25|EC38|EC52  key agreement offered (default DH3k)
 *   cipher=AES1|AES3             cipher offered (default AES1; may repeat)
 *   auth=HS32|HS80               authentication tag offered (default HS32;
 *                                may repeat)
 *   sas=B32|B256                 SAS rendering offered (default B32)
 *   wipe-secrets                 forget the retained secrets of every peer
 *                                in CACHE_DB (the ZID stays)
 *
 * Binds 127.0.0.1:LOCAL_PORT, runs one ZRTP channel with the peer at
 * 127.0.0.1:REMOTE_PORT (the cache, our ZID and the retained secrets, in the
 * SQLite file CACHE_DB) and prints, one line each, flushed:
 *   READY                                  the socket is bound
 *   SECURE sas=TEXT cipher=AES1 auth=HS32 ka=DH3k sasType=B32 mismatch=0|1
 *   RTP SEQ PAYLOAD_HEX                    an SRTP packet it decrypted
 *   SRTP-ERROR CODE                        one it could not decrypt
 *   RTCP TYPE                              an SRTCP packet it decrypted (its
 *                                          first packet type)
 *   SRTCP-ERROR CODE                       one it could not decrypt
 *   STATUS LEVEL ID TEXT                   bzrtp's status messages
 *   REFUSED CODE                           a ZRTP packet bzrtp refused
 * BZRTP_PEER_DEBUG in the environment adds bzrtp's debug messages.
 * Every non-ZRTP datagram after SECURE is taken for SRTP, or SRTCP when its
 * second byte is an RTCP packet type (RFC 5761 section 4), under the keys
 * the exchange gave. It ends on SIGTERM or after 60 seconds. */
#include <arpa/inet.h>
#include <bzrtp/bzrtp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <srtp2/srtp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { self_ssrc = 0x0BADCAFE, max_datagram = 4096 };

struct peer {
  int socket;
  struct sockaddr_in remote;
  int secure;
  srtp_t receiver;
};

static volatile sig_atomic_t stopping = 0;

static void on_term(int sig) {
  (void)sig;
  stopping = 1;
}

static uint64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static const char* algo_name(uint8_t id) {
  switch (id) {
    case ZRTP_CIPHER_AES1: return "AES1";
    case ZRTP_CIPHER_AES2: return "AES2";
    case ZRTP_CIPHER_AES3: return "AES3";
    case ZRTP_AUTHTAG_HS32: return "HS32";
    case ZRTP_AUTHTAG_HS80: return "HS80";
    case ZRTP_KEYAGREEMENT_DH2k: return "DH2k";
    case ZRTP_KEYAGREEMENT_DH3k: return "DH3k";
    case ZRTP_KEYAGREEMENT_EC25: return "EC25";
    case ZRTP_KEYAGREEMENT_EC38: return "EC38";
    case ZRTP_KEYAGREEMENT_EC52: return "EC52";
    case ZRTP_SAS_B32: return "B32";
    case ZRTP_SAS_B256: return "B256";
    case ZRTP_HASH_S256: return "S256";
    case ZRTP_HASH_S384: return "S384";
    default: return "other";
  }
}

static int named(const char* text, uint8_t* id) {
  static const uint8_t ids[] = {ZRTP_CIPHER_AES1,       ZRTP_CIPHER_AES3,       ZRTP_AUTHTAG_HS32,
                                ZRTP_AUTHTAG_HS80,      ZRTP_KEYAGREEMENT_DH2k, ZRTP_KEYAGREEMENT_DH3k,
                                ZRTP_KEYAGREEMENT_EC25, ZRTP_KEYAGREEMENT_EC38, ZRTP_KEYAGREEMENT_EC52,
                                ZRTP_SAS_B32,           ZRTP_SAS_B256};
  for (size_t i = 0; i < sizeof ids; ++i) {
    if (strcmp(text, algo_name(ids[i])) == 0) {
      *id = ids[i];
      return 1;
    }
  }
  return 0;
}

static int on_status(void* data, const uint8_t level, const uint8_t id, const char* text) {
  (void)data;
  printf("STATUS %u %u %s\n", level, id, text != NULL ? text : "");
  fflush(stdout);
  return 0;
}

static int on_send(void* data, const uint8_t* packet, uint16_t length) {
  struct peer* p = data;
  sendto(p->socket, packet, length, 0, (const struct sockaddr*)&p->remote, sizeof p->remote);
  return 0;
}

static int set_policy(const bzrtpSrtpSecrets_t* secrets, srtp_policy_t* policy) {
  const int tag32 = secrets->authTagAlgo == ZRTP_AUTHTAG_HS32;
  if (secrets->cipherAlgo == ZRTP_CIPHER_AES1) {
    if (tag32) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy->rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtp);
    }
  } else if (secrets->cipherAlgo == ZRTP_CIPHER_AES3) {
    if (tag32) {
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&policy->rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy->rtp);
    }
  } else {
    return 0;
  }
  srtp_crypto_policy_set_rtcp_default(&policy->rtcp);
  return 1;
}

/* The receiving SRTP session under the peer's key and salt. */
static int on_secrets(void* data, const bzrtpSrtpSecrets_t* secrets, uint8_t part) {
  struct peer* p = data;
  if ((part & ZRTP_SRTP_SECRETS_FOR_RECEIVER) == 0 || p->receiver != NULL) return 0;
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  if (!set_policy(secrets, &policy)) return 0;
  unsigned char key[64];
  memcpy(key, secrets->peerSrtpKey, secrets->peerSrtpKeyLength);
  memcpy(key + secrets->peerSrtpKeyLength, secrets->peerSrtpSalt, secrets->peerSrtpSaltLength);
  policy.key = key;
  policy.ssrc.type = ssrc_any_inbound;
  policy.window_size = 128;
  if (srtp_create(&p->receiver, &policy) != srtp_err_status_ok) p->receiver = NULL;
  memset(key, 0, sizeof key);
  return 0;
}

static int on_secure(void* data, const bzrtpSrtpSecrets_t* secrets, int32_t verified) {
  struct peer* p = data;
  (void)verified;
  p->secure = 1;
  printf("SECURE sas=%s cipher=%s auth=%s ka=%s sasType=%s mismatch=%u\n", secrets->sas,
         algo_name(secrets->cipherAlgo), algo_name(secrets->authTagAlgo), algo_name(secrets->keyAgreementAlgo),
         algo_name(secrets->sasAlgo), secrets->cacheMismatch);
  fflush(stdout);
  return 0;
}

static void on_media(struct peer* p, uint8_t* packet, int length) {
  if (p->receiver == NULL || length < 12) return;
  if (packet[1] >= 192 && packet[1] <= 223) {
    const srtp_err_status_t status = srtp_unprotect_rtcp(p->receiver, packet, &length);
    if (status != srtp_err_status_ok) {
      printf("SRTCP-ERROR %d\n", (int)status);
    } else {
      printf("RTCP %u\n", (unsigned)packet[1]);
    }
    fflush(stdout);
    return;
  }
  const srtp_err_status_t status = srtp_unprotect(p->receiver, packet, &length);
  if (status != srtp_err_status_ok) {
    printf("SRTP-ERROR %d\n", (int)status);
  } else {
    printf("RTP %u ", (unsigned)((packet[2] << 8) | packet[3]));
    for (int i = 12; i < length; ++i) printf("%02x", packet[i]);
    printf("\n");
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bzrtp_peer CACHE_DB LOCAL_PORT REMOTE_PORT [OPTION...]\n");
    return 2;
  }
  uint8_t ka[7] = {ZRTP_KEYAGREEMENT_DH3k}, ciphers[7], auths[7], sases[7] = {ZRTP_SAS_B32};
  uint8_t cipher_count = 0, auth_count = 0;
  int wipe = 0;
  for (int i = 4; i < argc; ++i) {
    const char* value = strchr(argv[i], '=');
    uint8_t id = 0;
    if (strcmp(argv[i], "wipe-secrets") == 0) {
      wipe = 1;
    } else if (value == NULL || !named(value + 1, &id)) {
      fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    } else if (strncmp(argv[i], "ka=", 3) == 0) {
      ka[0] = id;
    } else if (strncmp(argv[i], "cipher=", 7) == 0 && cipher_count < 7) {
      ciphers[cipher_count++] = id;
    } else if (strncmp(argv[i], "auth=", 5) == 0 && auth_count < 7) {
      auths[auth_count++] = id;
    } else if (strncmp(argv[i], "sas=", 4) == 0) {
      sases[0] = id;
    }
  }
  if (cipher_count == 0) ciphers[cipher_count++] = ZRTP_CIPHER_AES1;
  if (auth_count == 0) auths[auth_count++] = ZRTP_AUTHTAG_HS32;

  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  srtp_init();

  sqlite3* db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  bzrtp_initCache_lock(db, NULL);
  if (wipe) sqlite3_exec(db, "DELETE FROM zrtp;", NULL, NULL, NULL);

  struct peer p;
  memset(&p, 0, sizeof p);
  p.socket = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons((uint16_t)atoi(argv[2]));
  if (bind(p.socket, (const struct sockaddr*)&local, sizeof local) != 0) return 1;
  p.remote = local;
  p.remote.sin_port = htons((uint16_t)atoi(argv[3]));

  bzrtpContext_t* context = bzrtp_createBzrtpContext();
  bzrtp_setZIDCache_lock(context, db, "sip:bzrtp@127.0.0.1", "sip:orv@127.0.0.1", NULL);
  bzrtpCallbacks_t callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.bzrtp_statusMessage = on_status;
  callbacks.bzrtp_messageLevel = getenv("BZRTP_PEER_DEBUG") != NULL ? BZRTP_MESSAGE_DEBUG : BZRTP_MESSAGE_WARNING;
  callbacks.bzrtp_sendData = on_send;
  callbacks.bzrtp_srtpSecretsAvailable = on_secrets;
  callbacks.bzrtp_startSrtpSession = on_secure;
  bzrtp_setCallbacks(context, &callbacks);
  uint8_t hashes[7] = {ZRTP_HASH_S256};
  bzrtp_setSupportedCryptoTypes(context, ZRTP_HASH_TYPE, hashes, 1);
  bzrtp_setSupportedCryptoTypes(context, ZRTP_CIPHERBLOCK_TYPE, ciphers, cipher_count);
  bzrtp_setSupportedCryptoTypes(context, ZRTP_AUTHTAG_TYPE, auths, auth_count);
  bzrtp_setSupportedCryptoTypes(context, ZRTP_KEYAGREEMENT_TYPE, ka, 1);
  bzrtp_setSupportedCryptoTypes(context, ZRTP_SAS_TYPE, sases, 1);
  if (bzrtp_initBzrtpContext(context, self_ssrc) != 0) return 1;
  bzrtp_setClientData(context, self_ssrc, &p);
  printf("READY\n");
  fflush(stdout);
  bzrtp_startChannelEngine(context, self_ssrc);

  const uint64_t end = now_ms() + 60000;
  uint8_t datagram[max_datagram];
  while (!stopping && now_ms() < end) {
    struct pollfd wait = {p.socket, POLLIN, 0};
    if (poll(&wait, 1, 10) > 0) {
      const ssize_t n = recv(p.socket, datagram, sizeof datagram, 0);
      if (n >= 16 && (datagram[0] & 0xF0) == 0x10 && datagram[4] == 'Z' && datagram[5] == 'R' &&
          datagram[6] == 'T' && datagram[7] == 'P') {
        const int refused = bzrtp_processMessage(context, self_ssrc, datagram, (uint16_t)n);
        if (refused != 0) {
          printf("REFUSED 0x%x\n", (unsigned)refused);
          fflush(stdout);
        }
      } else if (n > 0 && p.secure) {
        on_media(&p, datagram, (int)n);
      }
    }
    bzrtp_iterate(context, self_ssrc, now_ms());
  }
  bzrtp_destroyBzrtpContext(context, self_ssrc);
  if (p.receiver != NULL) srtp_dealloc(p.receiver);
  sqlite3_close(db);
  close(p.socket);
  return 0;
}
