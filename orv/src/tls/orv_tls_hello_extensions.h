// orv_tls_hello_extensions.h: the extension block of ClientHello and
// ServerHello (RFC 5246 section 7.4.1.4) as a structure, and back.
// Known extensions: server_name (RFC 6066 section 3), elliptic_curves and
// ec_point_formats (RFC 4492 section 5.1), signature_algorithms (RFC 5246
// section 7.4.1.4.1), use_srtp (RFC 5764 section 4.1.1),
// application_layer_protocol_negotiation (RFC 7301 section 3.1) and
// renegotiation_info (RFC 5746 section 3.2); every other type is kept as
// received.
//
// Writing: a block built to be sent (empty `order`) is written in the fixed
// order server_name, elliptic_curves, ec_point_formats, signature_algorithms,
// use_srtp, ALPN, renegotiation_info, then the other extensions in list
// order. A decoded block remembers the order in which its extensions came
// and is written back in that order, so a decoded hello re-encodes to the
// bytes it came from. Each extension is written only when its value lies in
// its field's range (ranges per field below); the whole block is left out
// when nothing would be written or when it would pass 65535 bytes.
//
// Reading: the block must be the whole rest of the hello body (a byte after
// it fails, as the handshake requires whole bodies); each extension must
// fill its body exactly; an extension type may occur once only (RFC 5246
// section 7.4.1.4: "There MUST NOT be more than one extension of the same
// type"). A block of length 0 reads as no extensions and is not written
// back. Whether an extension was offered is the client's business.
// Owns: nothing beyond the values.
// Thread: values; thread-compatible.
// Errors: readers say false and leave their output as it was; writers never
//   fail (growth throws as `orv::array` does).
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls::hello {

// IANA ExtensionType numbers of the extensions this codec knows.
enum class extension_type : u16 {
  server_name = 0,
  elliptic_curves = 10,
  ec_point_formats = 11,
  signature_algorithms = 13,
  use_srtp = 14,
  application_layer_protocol_negotiation = 16,
  renegotiation_info = 0xff01,
};

// A raw extension of this type is never written.
inline constexpr u16 skipped_extension = 65535;

struct server_name {
  u8 name_type = 0;  // 0 host_name, the only type this system sends
  array<u8> name;    // written when 1..65535 bytes; otherwise only the type byte
};

struct use_srtp_data {
  array<u16> profiles;  // SRTP protection profile numbers; absent when empty
  array<u8> mki;        // at most 255 bytes
};

struct raw_extension {
  u16 type = 0;
  array<u8> data;  // at most 65535 bytes
};

// Secure renegotiation (RFC 5746): on an initial handshake the client and the
// server send it with an empty renegotiated_connection.
struct renegotiation_info {
  bool present = false;
  array<u8> renegotiated_connection;  // at most 255 bytes
};

struct extensions {
  array<server_name> server_names;                        // list of 1..65535 bytes
  array<named_curve> elliptic_curves;                     // 1..32767 curves
  array<u8> ec_point_formats;                             // 1..255 formats
  array<signature_and_hash_algorithm> signature_algorithms;  // 1..32767 pairs
  use_srtp_data use_srtp;
  array<array<u8>> alpn_protocols;  // names of 1..255 bytes; list of 2..65535 bytes
  array<raw_extension> others;      // in the order received
  // An empty server_name extension: the server's acknowledgement that it
  // used the name the client sent (RFC 6066 section 3). Written only when
  // there are no server names.
  bool server_name_acknowledged = false;
  renegotiation_info renegotiation;
  // The extension types in the order they came; empty for a block to send.
  array<u16> order;
};

// The encoded size of the block including its two-byte length; 0 when
// nothing would be written (no extension, or more than 65535 bytes).
[[nodiscard]] i32 extensions_size(const extensions& block);
// Appends the block (nothing when extensions_size() is 0).
array<u8>& write_extensions(const extensions& block, array<u8>& out);

// The block that is the rest of a hello body: empty (no extensions), or a
// two-byte length followed by exactly that many bytes of extensions.
[[nodiscard]] bool read_extensions(array_const_ref<u8> rest, extensions& out);
// One extension body into an existing block: a known type replaces what it
// set before, any other type is appended to `others`. `order` is not touched.
[[nodiscard]] bool read_extension(u16 type, array_const_ref<u8> body, extensions& in_out);

}  // namespace orv::protocol::tls::hello
