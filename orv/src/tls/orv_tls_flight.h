// orv_tls_flight.h: a handshake flight, the messages one side sends in one
// go (RFC 6347 section 4.2.4), as at most five records.
// The largest flight the system sends is the client's second: Certificate,
// ClientKeyExchange, CertificateVerify, ChangeCipherSpec and Finished.
// Owns: its records.
// Thread: a value; thread-compatible.
// Errors: growing past five records throws `orv::general_exception`
//   "Requested capacity too large" and leaves the flight unchanged.
#pragma once

#include "orv_array.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls {

namespace client {

// One record of a flight; the handshake transports deliver received flights
// in the same form.
struct flight_record {
  u32 message_sequence = 0;
  u32 epoch = 0;
  u8 content_type = no_type;  // change_cipher_spec or handshake
  // A handshake message whole: type byte, 3-byte length and body.
  array<u8> fragment;
};

}  // namespace client

namespace handshake {

class flight {
 public:
  static constexpr i32 capacity = 5;

  i32 size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Sets the number of records (negative = 0). New records are fresh:
  // sequence and epoch 0, content type none, no fragment.
  void resize(i32 n);
  // Appends a record and returns it.
  client::flight_record& push_back(client::flight_record&& record);
  void clear() noexcept;

  client::flight_record& operator[](i32 index) noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return records_[index];
  }
  const client::flight_record& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return records_[index];
  }

  // The content type and the handshake type (handshake_type_of) of record i;
  // no_type for an index outside the flight.
  u8 content_type(i32 index) const noexcept;
  u8 handshake_type(i32 index) const noexcept;

 private:
  client::flight_record records_[capacity];
  i32 size_ = 0;
};

}  // namespace handshake
}  // namespace orv::protocol::tls
