#include "orv_tls_record_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv::protocol::tls {
namespace {

using record::layer_state;
using record::role;
using testing_support::bytes_of;
using testing_support::to_hex;

constexpr u8 handshake = 22;
constexpr u8 change_cipher_spec = 20;
constexpr u8 application_data = 23;

// One record layer behind a common face, so that every rule is checked on
// both wirings.
class layer {
 public:
  virtual ~layer() = default;
  virtual void start(protocol_version record_version, protocol_version maximum) = 0;
  virtual void send(plaintext_record&& record) = 0;
  virtual void receive(array<u8>&& data, bool ended = false) = 0;
  virtual void set_pending(const security_parameters& parameters) = 0;
  virtual void fail(const alert& raised) = 0;
  virtual layer_state state() const = 0;
  virtual const record::record_core& core() const = 0;
  virtual u32 write_epoch() const = 0;
  virtual std::vector<array<u8>> take_wire() = 0;
  virtual std::vector<plaintext_record> take_records() = 0;
  virtual bool records_ended() const { return false; }
};

class queues_layer final : public layer {
 public:
  queues_layer(role side, client::mode kind, testing_support::virtual_clock& clock)
      : clock_(clock), layer_(side, kind) {}
  void start(protocol_version record_version, protocol_version maximum) override {
    layer_.start(record_version, maximum);
    clock_.run_for(0);
  }
  void send(plaintext_record&& record) override {
    layer_.records_to_send.push(std::move(record));
    layer_.send_trigger.post();
    clock_.run_for(0);
  }
  void receive(array<u8>&& data, bool) override {
    layer_.received_data.push(std::move(data));
    layer_.receive_trigger.post();
    clock_.run_for(0);
  }
  void set_pending(const security_parameters& parameters) override {
    layer_.set_pending_security_parameters(parameters);
    clock_.run_for(0);
  }
  void fail(const alert& raised) override { layer_.fail(raised, ORV_HERE, "owner"); }
  layer_state state() const override { return layer_.state(); }
  const record::record_core& core() const override { return layer_.core(); }
  u32 write_epoch() const override { return layer_.write_epoch(); }
  std::vector<array<u8>> take_wire() override {
    std::vector<array<u8>> out;
    while (!layer_.data_to_send.empty()) out.push_back(layer_.data_to_send.take());
    return out;
  }
  std::vector<plaintext_record> take_records() override {
    std::vector<plaintext_record> out;
    while (!layer_.received_records.empty()) out.push_back(layer_.received_records.take());
    return out;
  }

 private:
  testing_support::virtual_clock& clock_;
  record::queues layer_;
};

class pipes_layer final : public layer {
 public:
  pipes_layer(role side, client::mode kind) : layer_(side, kind) {
    layer_.data_sink = &wire_;
    layer_.received_records_sink = &records_;
    wire_.on_push = [this] { ++wire_calls_; };
  }
  void start(protocol_version record_version, protocol_version maximum) override {
    layer_.start(record_version, maximum);
  }
  void send(plaintext_record&& record) override {
    layer_.records_to_send.push(std::move(record));
    layer_.records_to_send.notify();
  }
  void receive(array<u8>&& data, bool ended) override {
    if (!data.empty()) layer_.received_data.push(std::move(data));
    layer_.received_data.ended = ended;
    layer_.received_data.notify();
  }
  void set_pending(const security_parameters& parameters) override {
    layer_.set_pending_security_parameters(parameters);
  }
  void fail(const alert& raised) override { layer_.fail(raised, ORV_HERE, "owner"); }
  layer_state state() const override { return layer_.state(); }
  const record::record_core& core() const override { return layer_.core(); }
  u32 write_epoch() const override { return layer_.write_epoch(); }
  std::vector<array<u8>> take_wire() override {
    std::vector<array<u8>> out;
    while (!wire_.items.empty()) out.push_back(wire_.items.take());
    return out;
  }
  std::vector<plaintext_record> take_records() override {
    std::vector<plaintext_record> out;
    while (!records_.items.empty()) out.push_back(records_.items.take());
    return out;
  }
  bool records_ended() const override { return records_.ended; }
  record2& inner() { return layer_; }

 private:
  record2 layer_;
  pipe<array<u8>> wire_;
  pipe<plaintext_record> records_;
  i32 wire_calls_ = 0;
};

enum class wiring { queues, pipes };

class TlsRecordLayer : public testing::TestWithParam<wiring> {
 protected:
  std::unique_ptr<layer> make(role side, client::mode kind) {
    if (GetParam() == wiring::queues) return std::make_unique<queues_layer>(side, kind, clock_);
    return std::make_unique<pipes_layer>(side, kind);
  }
  testing_support::virtual_clock clock_;
  auto_ptr<message_loop> loop_{new message_loop()};
};

plaintext_record make_record(u32 epoch, u8 type, std::string_view text) {
  plaintext_record record;
  record.epoch = epoch;
  record.content_type = type;
  record.fragment.assign(bytes_of(text));
  return record;
}

security_parameters gcm_parameters() {
  security_parameters parameters;
  parameters.suite = {key_exchange_algorithm::ecdhe_rsa, cipher_algorithm::aes_128_gcm, mac_algorithm::null,
                      prf_algorithm::sha256};
  for (i32 i = 0; i < 48; ++i) parameters.master_secret[i] = static_cast<u8>(i);
  return parameters;
}

std::string text_of(const plaintext_record& record) {
  return std::string(reinterpret_cast<const char*>(record.fragment.data()), static_cast<std::size_t>(record.fragment.size()));
}

array<u8> joined(std::vector<array<u8>> pieces) {
  array<u8> all;
  for (const array<u8>& piece : pieces) all.append(piece.ref());
  return all;
}

// Both directions switch at their change_cipher_spec; the epoch grows when
// both have switched; records before and after travel under their epoch's
// keys.
TEST_P(TlsRecordLayer, EpochsSwitchAtChangeCipherSpec) {
  for (const client::mode kind : {client::mode::stream, client::mode::datagram}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto client = make(role::client, kind);
    auto server = make(role::server, kind);
    client->start(tls_1_2, tls_1_2);
    server->start(tls_1_2, tls_1_2);
    client->send(make_record(0, handshake, std::string("\x01hello", 6)));
    server->receive(joined(client->take_wire()));
    std::vector<plaintext_record> got = server->take_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].epoch, 0u);

    client->set_pending(gcm_parameters());
    server->set_pending(gcm_parameters());
    EXPECT_EQ(client->write_epoch(), 0u);
    client->send(make_record(0, change_cipher_spec, "\x01"));
    EXPECT_EQ(client->write_epoch(), 1u);
    EXPECT_EQ(client->core().epoch(), 0u);
    client->send(make_record(1, handshake, "finished"));
    std::vector<array<u8>> wire = client->take_wire();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1].size(), (kind == client::mode::datagram ? 13 : 5) + 8 + 8 + 16);
    for (array<u8>& bytes : wire) server->receive(std::move(bytes));
    got = server->take_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].content_type, change_cipher_spec);
    EXPECT_EQ(got[1].epoch, 1u);
    EXPECT_EQ(text_of(got[1]), "finished");

    server->send(make_record(0, change_cipher_spec, "\x01"));
    server->send(make_record(1, application_data, "data"));
    EXPECT_EQ(server->core().epoch(), 1u);  // both directions switched
    for (array<u8>& bytes : server->take_wire()) client->receive(std::move(bytes));
    got = client->take_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text_of(got[1]), "data");
    EXPECT_EQ(client->core().epoch(), 1u);
    EXPECT_EQ(client->state(), layer_state::active);
  }
}

// A TLS change_cipher_spec that comes before the keys pauses reading: the
// records behind it wait and are opened with the new keys once they come.
TEST_P(TlsRecordLayer, TlsReadingPausesUntilThePendingKeys) {
  auto client = make(role::client, client::mode::stream);
  auto server = make(role::server, client::mode::stream);
  client->start(tls_1_2, tls_1_2);
  server->start(tls_1_2, tls_1_2);
  client->set_pending(gcm_parameters());
  client->send(make_record(0, change_cipher_spec, "\x01"));
  client->send(make_record(1, handshake, "finished"));
  server->receive(joined(client->take_wire()));
  std::vector<plaintext_record> got = server->take_records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content_type, change_cipher_spec);
  EXPECT_FALSE(server->core().has_read_state());
  server->set_pending(gcm_parameters());
  got = server->take_records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0]), "finished");
  EXPECT_EQ(got[0].epoch, 1u);
}

array<u8> tls_header(u8 type, protocol_version version, i32 length) {
  array<u8> bytes;
  bytes.push_back(type);
  bytes.push_back(version.major);
  bytes.push_back(version.minor);
  bytes.append_uint16_be(static_cast<u16>(length));
  return bytes;
}

// Header checks of a TLS stream: sizes, versions before and after the
// client learns the server's, and the alert record a failing layer sends.
TEST_P(TlsRecordLayer, TlsHeaderRules) {
  struct Case {
    const char* name;
    std::vector<array<u8>> chunks;
    i32 records;
    u8 alert_description;  // 255: none
  };
  array<u8> longest = tls_header(application_data, tls_1_2, max_protected_fragment);
  longest.resize(5 + max_protected_fragment);
  array<u8> server_hello = tls_header(handshake, tls_1_2, 1);
  server_hello.push_back(2);
  array<u8> old_after_fixing = server_hello;
  old_after_fixing.append(tls_header(handshake, tls_1_0, 1).ref());
  old_after_fixing.push_back(0);
  array<u8> lower_before_fixing = tls_header(handshake, tls_1_0, 1);
  lower_before_fixing.push_back(1);
  std::vector<Case> cases;
  cases.push_back({"largest fragment", {longest}, 1, 255});
  cases.push_back({"one byte more", {tls_header(application_data, tls_1_2, max_protected_fragment + 1)}, 0,
                   alert_description::decode_error});
  cases.push_back({"four header bytes", {array<u8>(tls_header(handshake, tls_1_2, 3).ref().sub(0, 4))}, 0, 255});
  cases.push_back({"above the maximum", {tls_header(handshake, protocol_version{3, 4}, 0)}, 0,
                   alert_description::protocol_version});
  cases.push_back({"lower before fixing", {lower_before_fixing}, 1, 255});
  cases.push_back({"other version after the ServerHello", {old_after_fixing}, 1, alert_description::protocol_version});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make(role::client, client::mode::stream);
    client->start(tls_1_0, tls_1_2);
    for (array<u8>& chunk : c.chunks) client->receive(std::move(chunk));
    EXPECT_EQ(static_cast<i32>(client->take_records().size()), c.records);
    if (c.alert_description == 255) {
      EXPECT_EQ(client->state(), layer_state::active);
      continue;
    }
    EXPECT_EQ(client->state(), layer_state::failed);
    ASSERT_EQ(client->core().errors().size(), 1);
    EXPECT_EQ(client->core().errors()[0].code, c.alert_description);
    const std::vector<array<u8>> wire = client->take_wire();
    ASSERT_EQ(wire.size(), 1u);
    const protocol_version version = client->core().record_version();
    const u8 expected[] = {21, version.major, version.minor, 0, 2, alert::fatal, c.alert_description};
    EXPECT_EQ(to_hex(wire[0].ref()), to_hex(array_const_ref<u8>(expected, 7)));
  }
}

// DTLS drops what is wrong and goes on: two records and stray bytes in one
// datagram, a record of an unknown epoch, a forged record, a replay.
TEST_P(TlsRecordLayer, DtlsDropsBadRecordsSilently) {
  auto client = make(role::client, client::mode::datagram);
  auto server = make(role::server, client::mode::datagram);
  client->start(tls_1_2, tls_1_2);
  server->start(tls_1_2, tls_1_2);
  client->send(make_record(0, handshake, std::string("\x01" "a", 2)));
  client->send(make_record(0, handshake, std::string("\x01" "b", 2)));
  std::vector<array<u8>> wire = client->take_wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(to_hex(wire[0].ref().sub(0, 13)), "16fefd0000000000000000" "0002");
  array<u8> datagram = wire[0];
  datagram.append(wire[1].ref());
  datagram.append(bytes_of(std::string_view("xyz")));
  server->receive(array<u8>(datagram));
  EXPECT_EQ(server->take_records().size(), 2u);
  // The same datagram again: both records are replays.
  server->receive(array<u8>(datagram));
  EXPECT_TRUE(server->take_records().empty());

  client->send(make_record(0, handshake, std::string("\x01" "c", 2)));
  array<u8> unknown_epoch = wire[0];
  unknown_epoch[4] = 5;
  array<u8> mixed = unknown_epoch;
  mixed.append(client->take_wire()[0].ref());
  server->receive(std::move(mixed));
  std::vector<plaintext_record> got = server->take_records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0]), std::string("\x01" "c", 2));
  EXPECT_EQ(server->state(), layer_state::active);
  EXPECT_TRUE(server->take_wire().empty());
}

// An outgoing record of an epoch without keys ends the layer with
// internal_error; afterwards nothing is sent.
TEST_P(TlsRecordLayer, OutgoingRecordWithoutKeysFails) {
  auto client = make(role::client, client::mode::stream);
  client->start(tls_1_2, tls_1_2);
  client->send(make_record(2, application_data, "x"));
  EXPECT_EQ(client->state(), layer_state::failed);
  EXPECT_EQ(client->core().errors()[0].code, alert_description::internal_error);
  EXPECT_EQ(client->take_wire().size(), 1u);  // the alert
  client->send(make_record(0, application_data, "y"));
  EXPECT_TRUE(client->take_wire().empty());
}

// TLS 1.0 with a CBC suite: application data goes out as one byte, then the
// rest (BEAST); other content types and other versions go out whole.
TEST_P(TlsRecordLayer, Tls10CbcApplicationDataIsSplitOneAndRest) {
  security_parameters parameters = gcm_parameters();
  parameters.suite = {key_exchange_algorithm::rsa, cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha1,
                      prf_algorithm::legacy};
  for (const protocol_version version : {tls_1_0, tls_1_1}) {
    auto client = make(role::client, client::mode::stream);
    auto server = make(role::server, client::mode::stream);
    client->start(version, version);
    server->start(version, version);
    client->set_pending(parameters);
    server->set_pending(parameters);
    client->send(make_record(0, change_cipher_spec, "\x01"));
    client->send(make_record(1, handshake, "finished"));
    client->send(make_record(1, application_data, "hello world"));
    std::vector<array<u8>> wire = client->take_wire();
    EXPECT_EQ(wire.size(), version == tls_1_0 ? 4u : 3u);
    for (array<u8>& bytes : wire) server->receive(std::move(bytes));
    std::string data;
    for (const plaintext_record& record : server->take_records()) {
      if (record.content_type == application_data) data += text_of(record);
    }
    EXPECT_EQ(data, "hello world");
  }
}

// End of a TLS stream through the pipes: between records the sink ends; in
// the middle of a record the layer fails with decode_error.
class TlsRecord2 : public testing::Test {
 protected:
  testing_support::virtual_clock clock_;
  auto_ptr<message_loop> loop_{new message_loop()};
};

TEST_F(TlsRecord2, EndOfStream) {
  {
    pipes_layer client(role::client, client::mode::stream);
    client.start(tls_1_2, tls_1_2);
    array<u8> whole = tls_header(handshake, tls_1_2, 1);
    whole.push_back(2);
    client.receive(std::move(whole), true);
    EXPECT_EQ(client.take_records().size(), 1u);
    EXPECT_TRUE(client.records_ended());
  }
  {
    pipes_layer client(role::client, client::mode::stream);
    client.start(tls_1_2, tls_1_2);
    client.receive(array<u8>(tls_header(handshake, tls_1_2, 1).ref().sub(0, 3)), true);
    EXPECT_EQ(client.state(), layer_state::failed);
    EXPECT_EQ(client.core().errors()[0].code, alert_description::decode_error);
    EXPECT_EQ(client.core().errors()[0].note, string("Unexpected end of stream"));
    EXPECT_EQ(client.take_wire().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Wirings, TlsRecordLayer, testing::Values(wiring::queues, wiring::pipes),
                         [](const testing::TestParamInfo<wiring>& info) {
                           return info.param == wiring::queues ? "Queues" : "Pipes";
                         });

}  // namespace
}  // namespace orv::protocol::tls
