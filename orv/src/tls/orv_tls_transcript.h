// orv_tls_transcript.h: the handshake transcript, every handshake message of
// one handshake in the order sent and received, and the form in which it is
// hashed for Finished and CertificateVerify.
// TLS hashes each message as sent: type, 24-bit length, body. DTLS hashes
// each as one unfragmented DTLS handshake message (RFC 6347 section 4.2.6):
// type, length, message_seq, fragment_offset 0, fragment_length = length,
// body, whatever fragments it travelled in.
// Owns: copies of the messages.
// Thread: a value; thread-compatible.
// Errors: add() throws as `orv::array` growth does.
#pragma once

#include "orv_array.h"
#include "orv_tls_flight.h"
#include "orv_types.h"

namespace orv::protocol::tls::handshake {

class transcript {
 public:
  explicit transcript(client::mode kind = client::mode::stream) noexcept : kind_(kind) {}

  client::mode kind() const noexcept { return kind_; }
  const array<client::flight_record>& messages() const noexcept { return messages_; }

  // Appends a copy of a flight entry (a whole message in its TLS form).
  void add(const client::flight_record& entry) { messages_.push_back(entry); }
  void clear() noexcept { messages_.clear(); }

  // Puts every message into the hash (anything with put(byte view)).
  template <class Hash>
  void feed(Hash& hash) const {
    for (const client::flight_record& entry : messages_) {
      const array_const_ref<u8> message = entry.fragment.ref();
      if (kind_ != client::mode::datagram || message.size() < 4) {
        hash.put(message);
        continue;
      }
      u8 header[12];
      header[0] = message[0];
      header[1] = message[1];
      header[2] = message[2];
      header[3] = message[3];
      header[4] = static_cast<u8>(entry.message_sequence >> 8);
      header[5] = static_cast<u8>(entry.message_sequence);
      header[6] = header[7] = header[8] = 0;
      header[9] = message[1];
      header[10] = message[2];
      header[11] = message[3];
      hash.put(array_const_ref<u8>(header, 12));
      hash.put(message.sub(4));
    }
  }

 private:
  client::mode kind_;
  array<client::flight_record> messages_;
};

}  // namespace orv::protocol::tls::handshake
