#include "orv_tls_handshake_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv::protocol::tls::handshake {
namespace {

using record::role;

constexpr u8 handshake_type_record = 22;
constexpr u8 ccs = 20;

// One transport behind a common face, so that every rule is checked on both
// wirings.
class transport_under_test {
 public:
  virtual ~transport_under_test() = default;
  virtual void start() = 0;
  virtual void send(flight&& sent) = 0;
  virtual void receive(plaintext_record&& record) = 0;
  virtual std::vector<plaintext_record> take_records() = 0;
  virtual std::vector<flight> take_flights() = 0;
  virtual void acknowledge() = 0;
  virtual const transport_core& core() const = 0;
};

class queues_transport final : public transport_under_test {
 public:
  queues_transport(role side, client::mode kind, testing_support::virtual_clock& clock)
      : clock_(clock), transport_(side, kind) {
    transport_.start();
  }
  void start() override { transport_.start(); }
  void send(flight&& sent) override {
    transport_.flights_to_send.push(std::move(sent));
    transport_.send_trigger.post();
    clock_.run_for(0);
  }
  void receive(plaintext_record&& record) override {
    transport_.received_records.push(std::move(record));
    transport_.receive_trigger.post();
    clock_.run_for(0);
  }
  std::vector<plaintext_record> take_records() override {
    std::vector<plaintext_record> out;
    while (!transport_.records_to_send.empty()) out.push_back(transport_.records_to_send.take());
    return out;
  }
  std::vector<flight> take_flights() override {
    std::vector<flight> out;
    while (!transport_.received_flights.empty()) out.push_back(transport_.received_flights.take());
    return out;
  }
  void acknowledge() override { transport_.flight_acknowledged(); }
  const transport_core& core() const override { return transport_.core(); }

 private:
  testing_support::virtual_clock& clock_;
  transport::queues transport_;
};

class pipes_transport final : public transport_under_test {
 public:
  pipes_transport(role side, client::mode kind) : transport_(side, kind) {
    transport_.records_sink = &records_;
    transport_.received_flights_sink = &flights_;
    transport_.start();
  }
  void start() override { transport_.start(); }
  void send(flight&& sent) override {
    transport_.flights_to_send.push(std::move(sent));
    transport_.flights_to_send.notify();
  }
  void receive(plaintext_record&& record) override {
    transport_.received_records.push(std::move(record));
    transport_.received_records.notify();
  }
  std::vector<plaintext_record> take_records() override {
    std::vector<plaintext_record> out;
    while (!records_.items.empty()) out.push_back(records_.items.take());
    return out;
  }
  std::vector<flight> take_flights() override {
    std::vector<flight> out;
    while (!flights_.items.empty()) out.push_back(flights_.items.take());
    return out;
  }
  void acknowledge() override { transport_.flight_acknowledged(); }
  const transport_core& core() const override { return transport_.core(); }

 private:
  transport2::pipes transport_;
  pipe<plaintext_record> records_;
  pipe<flight> flights_;
};

enum class wiring { queues, pipes };

class TlsHandshakeTransport : public testing::TestWithParam<wiring> {
 protected:
  std::unique_ptr<transport_under_test> make(role side, client::mode kind) {
    if (GetParam() == wiring::queues) return std::make_unique<queues_transport>(side, kind, clock_);
    return std::make_unique<pipes_transport>(side, kind);
  }
  testing_support::virtual_clock clock_;
  auto_ptr<message_loop> loop_{new message_loop()};
};

// A whole handshake message in its TLS form, the body a byte pattern.
client::flight_record message(u8 type, i32 body, u32 sequence = 0, u32 epoch = 0) {
  client::flight_record entry;
  entry.message_sequence = sequence;
  entry.epoch = epoch;
  entry.content_type = handshake_type_record;
  entry.fragment.push_back(type);
  entry.fragment.push_back(static_cast<u8>(body >> 16));
  entry.fragment.push_back(static_cast<u8>(body >> 8));
  entry.fragment.push_back(static_cast<u8>(body));
  for (i32 i = 0; i < body; ++i) entry.fragment.push_back(static_cast<u8>(type + i));
  return entry;
}

client::flight_record change_cipher_spec_entry(u32 epoch = 0) {
  client::flight_record entry;
  entry.epoch = epoch;
  entry.content_type = ccs;
  entry.fragment.push_back(1);
  return entry;
}

flight flight_of(std::initializer_list<client::flight_record> entries) {
  flight out;
  for (const client::flight_record& entry : entries) out.push_back(client::flight_record(entry));
  return out;
}

struct fragment_header {
  u8 type;
  i32 length;
  i32 sequence;
  i32 offset;
  i32 fragment_length;
};

fragment_header header_at(const plaintext_record& record, i32 at) {
  const u8* p = record.fragment.data() + at;
  return {p[0], static_cast<i32>(p[1] << 16 | p[2] << 8 | p[3]), hidden::load_be16(p + 4),
          static_cast<i32>(p[6] << 16 | p[7] << 8 | p[8]), static_cast<i32>(p[9] << 16 | p[10] << 8 | p[11])};
}

// One DTLS record with one fragment of the message made by message().
plaintext_record fragment(u8 type, i32 length, i32 sequence, i32 offset, i32 fragment_length, u32 epoch = 0) {
  plaintext_record record;
  record.epoch = epoch;
  record.content_type = handshake_type_record;
  const client::flight_record whole = message(type, length);
  record.fragment.push_back(type);
  record.fragment.push_back(static_cast<u8>(length >> 16));
  record.fragment.push_back(static_cast<u8>(length >> 8));
  record.fragment.push_back(static_cast<u8>(length));
  record.fragment.append_uint16_be(static_cast<u16>(sequence));
  record.fragment.push_back(static_cast<u8>(offset >> 16));
  record.fragment.push_back(static_cast<u8>(offset >> 8));
  record.fragment.push_back(static_cast<u8>(offset));
  record.fragment.push_back(static_cast<u8>(fragment_length >> 16));
  record.fragment.push_back(static_cast<u8>(fragment_length >> 8));
  record.fragment.push_back(static_cast<u8>(fragment_length));
  record.fragment.append(whole.fragment.ref().sub(4 + offset, fragment_length));
  return record;
}

plaintext_record whole_fragment(u8 type, i32 length, i32 sequence) {
  return fragment(type, length, sequence, 0, length);
}

plaintext_record change_cipher_spec_record(u32 epoch = 0) {
  plaintext_record record;
  record.epoch = epoch;
  record.content_type = ccs;
  record.fragment.push_back(1);
  return record;
}

// RFC 6347 section 4.2.3: records of at most 1200 bytes of fragments, each
// fragment carrying the whole length; a new record when less than 24 bytes
// of room are left; change_cipher_spec in a record of its own.
TEST_P(TlsHandshakeTransport, DtlsFlightsAreCutIntoFragments) {
  auto server = make(role::server, client::mode::datagram);
  server->send(flight_of({message(11, 3000, 1)}));
  std::vector<plaintext_record> records = server->take_records();
  ASSERT_EQ(records.size(), 3u);
  for (i32 i = 0; i < 3; ++i) {
    const fragment_header h = header_at(records[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(h.length, 3000);
    EXPECT_EQ(h.sequence, 1);
    EXPECT_EQ(h.offset, 1200 * i);
    EXPECT_EQ(h.fragment_length, i < 2 ? 1200 : 600);
  }

  server->send(flight_of({message(2, 70, 1), message(11, 1500, 2), change_cipher_spec_entry(), message(20, 12, 3, 1)}));
  records = server->take_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].fragment.size(), 1212);
  EXPECT_EQ(header_at(records[0], 82).fragment_length, 1118);
  EXPECT_EQ(records[1].fragment.size(), 12 + 382);
  EXPECT_EQ(header_at(records[1], 0).offset, 1118);
  EXPECT_EQ(records[2].content_type, ccs);
  EXPECT_EQ(records[3].epoch, 1u);

  // An empty message behind a nearly full record still gets its fragment.
  server->send(flight_of({message(11, 1180, 1), message(14, 0, 2)}));
  records = server->take_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fragment.size(), 1192);
  ASSERT_EQ(records[1].fragment.size(), 12);
  EXPECT_EQ(header_at(records[1], 0).type, 14);
}

// Reassembly: the server's flight reaches the client complete whatever the
// order, overlap or repetition of its fragments; what does not fit the
// window, the size bounds or the message's first fragment is dropped.
TEST_P(TlsHandshakeTransport, DtlsReassembly) {
  struct Case {
    const char* name;
    std::vector<plaintext_record> records;
    i32 flights;
  };
  const i32 certificate = 3000;
  auto server_flight = [&](std::vector<plaintext_record> certificate_pieces) {
    std::vector<plaintext_record> all = {whole_fragment(14, 0, 3), whole_fragment(2, 40, 0),
                                         whole_fragment(12, 100, 2)};
    for (plaintext_record& piece : certificate_pieces) all.push_back(std::move(piece));
    return all;
  };
  std::vector<Case> cases;
  cases.push_back({"reverse order, done first",
                   server_flight({fragment(11, certificate, 1, 2000, 1000), fragment(11, certificate, 1, 1000, 1000),
                                  fragment(11, certificate, 1, 0, 1000)}),
                   1});
  cases.push_back({"overlaps and duplicates",
                   server_flight({fragment(11, certificate, 1, 0, 1500), fragment(11, certificate, 1, 0, 1500),
                                  fragment(11, certificate, 1, 1000, 2000)}),
                   1});
  cases.push_back({"a gap", server_flight({fragment(11, certificate, 1, 0, 1000), fragment(11, certificate, 1, 1001, 1999)}),
                   0});
  cases.push_back({"a length that differs from the first fragment's",
                   server_flight({fragment(11, certificate, 1, 0, 1000), fragment(11, certificate + 1, 1, 1000, 2001)}),
                   0});
  cases.push_back({"beyond the window", {whole_fragment(2, 40, 0), whole_fragment(14, 0, 5)}, 0});
  cases.push_back({"a body beyond the size bound",
                   {whole_fragment(2, 40, 0), fragment(12, max_message_body + 1, 1, 0, 10), whole_fragment(14, 0, 2)},
                   0});
  cases.push_back({"a certificate may be larger",
                   {whole_fragment(2, 40, 0), whole_fragment(11, max_message_body + 1, 1), whole_fragment(14, 0, 2)},
                   1});
  {
    // Every other byte of a message: fragments that would leave more
    // missing ranges than allowed are dropped, so the message stays
    // incomplete until a retransmitted copy fills it.
    std::vector<plaintext_record> scattered = {whole_fragment(2, 40, 0), whole_fragment(14, 0, 2)};
    for (i32 offset = 1; offset < 200; offset += 2) scattered.push_back(fragment(11, 200, 1, offset, 1));
    for (i32 offset = 0; offset < 200; offset += 2) scattered.push_back(fragment(11, 200, 1, offset, 1));
    cases.push_back({"missing ranges are bounded", scattered, 0});
    scattered.push_back(whole_fragment(11, 200, 1));
    cases.push_back({"a whole copy completes what the bound dropped", scattered, 1});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make(role::client, client::mode::datagram);
    for (plaintext_record& record : c.records) client->receive(std::move(record));
    const std::vector<flight> flights = client->take_flights();
    ASSERT_EQ(static_cast<i32>(flights.size()), c.flights);
    if (c.flights == 0) continue;
    const flight& got = flights[0];
    EXPECT_EQ(got.handshake_type(0), 2);
    EXPECT_EQ(got.handshake_type(got.size() - 1), 14);
    for (i32 i = 0; i < got.size(); ++i) {
      const client::flight_record expected = message(got[i].fragment[0], got[i].fragment.size() - 4);
      EXPECT_EQ(testing_support::to_hex(got[i].fragment.ref()), testing_support::to_hex(expected.fragment.ref()));
      EXPECT_EQ(got[i].message_sequence, static_cast<u32>(i));
    }
  }
}

// RFC 6347 section 4.2.4.1: the flight goes out at once and again after 1,
// 3, 7, 15 ... seconds (the timeout doubles up to 60 s) until the peer's
// next flight arrives.
TEST_P(TlsHandshakeTransport, DtlsRetransmissionDoublesUntilThePeerAnswers) {
  auto client = make(role::client, client::mode::datagram);
  client->send(flight_of({message(1, 50, 0)}));
  EXPECT_EQ(client->take_records().size(), 1u);
  std::vector<i64> sent_at;
  for (i64 ms = 0; ms < 200000; ms += 500) {
    clock_.run_for(500);
    if (!client->take_records().empty()) sent_at.push_back(clock_.elapsed_ms());
  }
  const std::vector<i64> expected = {1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000};
  EXPECT_EQ(sent_at, expected);

  // The server's flight ends the retransmissions.
  client->receive(whole_fragment(3, 20, 0));  // hello_verify_request: a one-message flight
  EXPECT_EQ(client->take_flights().size(), 1u);
  clock_.run_for(120000);
  EXPECT_TRUE(client->take_records().empty());
}

// The timer finds the owner's records not taken yet: nothing is added, the
// timer is armed again with the doubled timeout.
TEST_P(TlsHandshakeTransport, DtlsRetransmissionWaitsForTheOwner) {
  auto client = make(role::client, client::mode::datagram);
  client->send(flight_of({message(1, 50, 0)}));
  clock_.run_for(1000);
  EXPECT_EQ(client->take_records().size(), 1u);  // only the first copy
  clock_.run_for(2000);
  EXPECT_EQ(client->take_records().size(), 1u);
}

// A peer that repeats its flight (its copy of ours was lost) makes us send
// ours again at once; the final flight has no timer and only answers such a
// repeat.
TEST_P(TlsHandshakeTransport, DtlsRepeatsAndTheFinalFlight) {
  auto server = make(role::server, client::mode::datagram);
  server->receive(whole_fragment(1, 60, 0));
  ASSERT_EQ(server->take_flights().size(), 1u);
  server->send(flight_of({message(2, 40, 0), message(14, 0, 1)}));
  EXPECT_EQ(server->take_records().size(), 1u);
  server->receive(whole_fragment(1, 60, 0));  // the client_hello again
  EXPECT_EQ(server->take_records().size(), 1u);
  EXPECT_EQ(server->core().current_timeout(), 4000u);

  // Client's second flight: key exchange with change_cipher_spec, then
  // finished; the server answers with its final flight.
  server->receive(whole_fragment(16, 70, 1));
  server->receive(change_cipher_spec_record());
  server->receive(fragment(20, 12, 2, 0, 12, 1));
  const std::vector<flight> flights = server->take_flights();
  ASSERT_EQ(flights.size(), 2u);
  EXPECT_EQ(flights[0].size(), 2);
  EXPECT_EQ(flights[0].content_type(1), ccs);
  EXPECT_EQ(flights[1].handshake_type(0), 20);
  server->send(flight_of({change_cipher_spec_entry(), message(20, 12, 2, 1)}));
  EXPECT_EQ(server->take_records().size(), 2u);
  clock_.run_for(300000);
  EXPECT_TRUE(server->take_records().empty());  // no timer on the final flight
  server->receive(fragment(20, 12, 2, 0, 12, 1));  // the client repeats finished
  EXPECT_EQ(server->take_records().size(), 2u);
  clock_.run_for(300000);
  EXPECT_TRUE(server->take_records().empty());

  // start() forgets the previous flight: a repeat no longer answers.
  server->start();
  server->receive(fragment(20, 12, 2, 0, 12, 1));
  EXPECT_TRUE(server->take_records().empty());
}

// TLS: runs of equal epoch and type become records of at most 16384 bytes;
// received messages are cut from records whatever their boundaries and
// handed up by flight.
TEST_P(TlsHandshakeTransport, TlsFlights) {
  auto server = make(role::server, client::mode::stream);
  server->send(flight_of({message(2, 10000), message(11, 9992), change_cipher_spec_entry(),
                          message(20, 12, 0, 1)}));
  std::vector<plaintext_record> records = server->take_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].fragment.size(), 16384);
  EXPECT_EQ(records[1].fragment.size(), 20000 - 16384);
  EXPECT_EQ(records[2].content_type, ccs);
  EXPECT_EQ(records[3].epoch, 1u);

  // A flight pushed while another waits replaces it: only the later goes.
  // (Both queued before the step runs only on the first wiring; the core
  // keeps the rule for both.)

  auto client = make(role::client, client::mode::stream);
  plaintext_record three;
  three.content_type = handshake_type_record;
  for (const auto& m : {message(2, 40), message(11, 300), message(14, 0)}) three.fragment.append(m.fragment.ref());
  // Cut across message boundaries.
  plaintext_record first;
  first.content_type = handshake_type_record;
  first.fragment.assign(three.fragment.ref().sub(0, 2));
  plaintext_record rest;
  rest.content_type = handshake_type_record;
  rest.fragment.assign(three.fragment.ref().sub(2));
  client->receive(std::move(first));
  EXPECT_TRUE(client->take_flights().empty());
  client->receive(std::move(rest));
  std::vector<flight> flights = client->take_flights();
  ASSERT_EQ(flights.size(), 1u);
  EXPECT_EQ(flights[0].size(), 3);

  auto receiving_server = make(role::server, client::mode::stream);
  plaintext_record second;
  second.content_type = handshake_type_record;
  for (const auto& m : {message(11, 30), message(16, 60), message(15, 20)}) second.fragment.append(m.fragment.ref());
  receiving_server->receive(std::move(second));
  EXPECT_TRUE(receiving_server->take_flights().empty());
  receiving_server->receive(change_cipher_spec_record());
  plaintext_record finished;
  finished.content_type = handshake_type_record;
  finished.epoch = 1;
  finished.fragment = message(20, 12).fragment;
  receiving_server->receive(std::move(finished));
  flights = receiving_server->take_flights();
  ASSERT_EQ(flights.size(), 2u);
  ASSERT_EQ(flights[0].size(), 4);
  EXPECT_EQ(flights[0].content_type(3), ccs);
  EXPECT_EQ(flights[1].handshake_type(0), 20);
}

// A TLS message announcing more than the bound is handed up as its header
// alone, and nothing behind it is read.
TEST_P(TlsHandshakeTransport, TlsOversizedMessage) {
  auto client = make(role::client, client::mode::stream);
  plaintext_record record;
  record.content_type = handshake_type_record;
  const u8 header[] = {12, 0x01, 0x00, 0x01, 0xaa, 0xbb};
  record.fragment.append(header, 6);
  client->receive(std::move(record));
  const std::vector<flight> flights = client->take_flights();
  ASSERT_EQ(flights.size(), 1u);
  ASSERT_EQ(flights[0].size(), 1);
  EXPECT_EQ(flights[0][0].fragment.size(), 4);
  client->receive(whole_fragment(2, 4, 0));
  EXPECT_TRUE(client->take_flights().empty());
}

INSTANTIATE_TEST_SUITE_P(Wirings, TlsHandshakeTransport, testing::Values(wiring::queues, wiring::pipes),
                         [](const testing::TestParamInfo<wiring>& info) {
                           return info.param == wiring::queues ? "Queues" : "Pipes";
                         });

// The flight layouts of both roles.
TEST(TlsFlightLayout, PeerFlightShapes) {
  struct Case {
    role side;
    std::vector<u8> types;
    bool change_cipher_spec;
    std::string layout;  // content types, "" = not complete
  };
  const Case cases[] = {
      {role::client, {}, true, ""},
      {role::client, {0}, false, "22"},
      {role::client, {3}, false, "22"},
      {role::client, {20}, false, ""},
      {role::client, {20}, true, "20 22"},
      {role::client, {2}, false, ""},
      {role::client, {2, 20}, true, "22 20 22"},
      {role::client, {2, 11, 12, 13, 14}, false, "22 22 22 22 22"},
      {role::client, {2, 12, 14, 11}, false, "22 22 22"},
      {role::client, {2, 11, 12}, false, ""},
      {role::client, {2, 12, 11}, false, "22"},
      {role::server, {}, true, "20"},
      {role::server, {}, false, ""},
      {role::server, {11}, false, ""},
      {role::server, {11, 16, 15}, true, "22 22 22 20"},
      {role::server, {16}, false, ""},
      {role::server, {11, 20}, true, "22"},
      {role::server, {1}, false, "22"},
  };
  for (const Case& c : cases) {
    u8 layout[5];
    const i32 n = flight_layout(c.side, c.types.data(), static_cast<i32>(c.types.size()), c.change_cipher_spec, layout);
    std::string got;
    for (i32 i = 0; i < n; ++i) got += (i ? " " : "") + std::to_string(layout[i]);
    EXPECT_EQ(got, c.layout) << static_cast<int>(c.side) << " " << testing::PrintToString(c.types);
  }
}

}  // namespace
}  // namespace orv::protocol::tls::handshake
