// orv_tls_security_parameters.h: the security parameters of one connection
// state (the selected suite's algorithms, the compression method, both hello
// randoms and the master secret) and the making of a hello random.
// One value lives in each connection state of a client, a server and a
// record layer (RFC 5246 section 6.1).
// Owns: its bytes; the master secret and the randoms are wiped when the value
//   is destroyed.
// Thread: a value; thread-compatible.
// Errors: make_random() throws what the random generator throws
//   (orv_random_fortuna.h); nothing else fails.
#pragma once

#include "orv_array_ref.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls {

// The 32 random bytes of a ClientHello or ServerHello.
struct hello_random {
  u8 bytes[32] = {};

  array_const_ref<u8> ref() const noexcept { return bytes; }
};

// Bytes 0-3: the current UNIX time in whole seconds, big-endian (RFC 5246
// section 7.4.1.2); bytes 4-31 from the process-wide cryptographic generator.
void make_random(hello_random& out);

// Two hello randoms one after the other: the seed of a PRF run.
struct random_seed {
  u8 bytes[64] = {};

  array_const_ref<u8> ref() const noexcept { return bytes; }
};

struct security_parameters {
  cipher_suite_parameters suite;
  u8 compression_method = 0;
  u8 client_random[32] = {};
  u8 server_random[32] = {};
  u8 master_secret[48] = {};

  security_parameters() = default;
  security_parameters(const security_parameters&) = default;
  security_parameters& operator=(const security_parameters&) = default;
  ~security_parameters() { wipe_randoms_and_master_secret(); }

  // The parameters of TLS_NULL_WITH_NULL_NULL (every algorithm null, the
  // legacy PRF) and compression method 0. Randoms and secret are kept.
  void reset() noexcept;
  // Zero-fills client_random, server_random and master_secret.
  void wipe_randoms_and_master_secret() noexcept;

  // client_random then server_random: the seed order of the master secret
  // (RFC 5246 section 8.1).
  random_seed client_server_randoms() const noexcept;
  // server_random then client_random: the seed order of the key block
  // (RFC 5246 section 6.3).
  random_seed server_client_randoms() const noexcept;
};

}  // namespace orv::protocol::tls
