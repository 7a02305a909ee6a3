// orv_net_tls_options.h: `orv::network::tls_options`, the TLS settings of a
// connection (version range, cipher-suite and curve lists, minimum key
// sizes), and their text form in settings dumps.
//
// Fields come in the record's historical order. The version range and the
// two key-size limits are each the second field of a pair; the first field of
// each pair, and the trailing values, are read by the TLS engine, which
// decides what they control.
// Defaults: TLS 1.0 to TLS 1.2, every limit 1024, trailing values 0. The
// suite and curve lists start empty: the TLS engine's vocabulary owns the
// default lists (and their names) and fills them.
// Thread: a value; thread-compatible.
// Errors: to_xml() throws only as string and tree growth does.
#pragma once

#include "orv_array.h"
#include "orv_net_socket_error.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {
namespace xml {
struct tree;
}  // namespace xml

namespace network {

struct tls_options {
  // A named suite or curve; readers look at `enabled` only.
  struct entry {
    string name;
    u8 flag = 0;
    u8 enabled = 0;
  };

  tls_version first_min_version{3, 1};
  tls_version min_version{3, 1};  // "MinVersion"
  tls_version first_max_version{3, 3};
  tls_version max_version{3, 3};  // "MaxVersion"
  array<entry> cipher_suites;     // in preference order
  array<entry> elliptic_curves;   // in preference order
  u32 first_rsa_limit = 1024;
  u32 min_rsa_modulus_size_in_bits = 1024;  // "MinRsaModulusSizeInBits"
  u32 first_dh_limit = 1024;
  u32 min_dh_modulus_size_in_bits = 1024;  // "MinDhModulusSizeInBits"
  u32 dh_prime_test_rounds = 0;
  u32 trailing = 0;

  // Writes the options into `node`: the attributes "MinVersion" and
  // "MaxVersion" ("1.0" ... "1.2"), "MinRsaModulusSizeInBits" and
  // "MinDhModulusSizeInBits" (decimal), and the texts of the first children
  // "CipherSuites" and "EllipticCurves" (made when missing): each enabled
  // name preceded by a line feed. Writing twice into one node replaces the
  // values and reuses the children.
  void to_xml(xml::tree& node) const;
  // Exchanges every field.
  void swap(tls_options& other) noexcept;
};

}  // namespace network

namespace protocol::tls {

// Whether two connections would be set up alike: every field equal, the
// suite and curve lists entry by entry in order (names as bytes, both
// flags). Transports compare the TLS settings of their channels with it.
bool settings_equal(const network::tls_options& a, const network::tls_options& b) noexcept;

}  // namespace protocol::tls
}  // namespace orv
