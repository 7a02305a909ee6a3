#include "Rtp_TurnWire.h"

#include <gtest/gtest.h>

#include <vector>

#include "Rtp_TurnDoubles.h"
#include "orv_test_support.h"

namespace {

using namespace Rtp::Private;
using Rtp::Testing::TurnParsed;
using Rtp::Testing::TurnTransaction;
using Rtp::Testing::turnParse;
using orv::array;
using orv::network::address;
namespace stun = orv::network::stun;

bool turnHas(const stun::message& message, u16 type) {
  return stun::find_attribute(message.attributes.ref(), type).offset < static_cast<u32>(message.attributes.size());
}

// Every XOR-PEER-ADDRESS of a message, decoded.
std::vector<address> turnPeers(const stun::message& message) {
  std::vector<address> peers;
  const auto area = message.attributes.ref();
  u32 at = 0;
  while (at + 4 <= static_cast<u32>(area.size())) {
    const u32 type = (u32{area[static_cast<i32>(at)]} << 8) | area[static_cast<i32>(at + 1)];
    const u32 length = (u32{area[static_cast<i32>(at + 2)]} << 8) | area[static_cast<i32>(at + 3)];
    address peer;
    if (type == stun::attribute_type::xor_peer_address && stun::parse_address_attribute(peer, area, at + 4, length)) {
      (void)stun::xor_mapped_address(peer, message.cookie_and_id);
      peers.push_back(peer);
    }
    at += 4 + ((length + 3) & ~3u);
  }
  return peers;
}

// A server's response to `request`, signed with the long-term key when a
// realm is given.
array<u8> turnResponse(const stun::message& request, stun::message_class type, u32 errorCode,
                       const char* realm, const char* nonce, const char* signRealm = nullptr,
                       const char* password = "wonderland") {
  stun::message response;
  response.type_class = type;
  response.method = request.method;
  std::copy(std::begin(request.cookie_and_id), std::end(request.cookie_and_id), response.cookie_and_id);
  if (errorCode != 0) {
    stun::error_info info;
    info.error_class = errorCode / 100;
    info.number = errorCode % 100;
    const stun::attribute_ref added = stun::add_attribute(response.attributes, stun::attribute_type::error_code);
    stun::put_error_info(response.attributes, added.offset + 4, 0, info);
    stun::finish_attribute(response.attributes, added, added.offset + 4, 0);
  }
  if (realm != nullptr) stun::set_text(response.attributes, stun::attribute_type::realm, orv::string(realm));
  if (nonce != nullptr) stun::set_text(response.attributes, stun::attribute_type::nonce, orv::string(nonce));
  array<u8> wire;
  if (signRealm != nullptr) {
    EXPECT_TRUE(stun::write_message_long_term(response, wire, orv::string(signRealm), orv::string("alice"),
                                              orv::string(password), true));
  } else {
    stun::write_message(response, wire, true);
  }
  return wire;
}

Turn::Credentials turnAlice() {
  Turn::Credentials credentials;
  credentials.userName = "alice";
  credentials.password = "wonderland";
  return credentials;
}

address turnAddress(const char* text) { return address::parse(orv::string(text), 0); }

TEST(RtpTurnWire, RequestsCarryTheirAttributesAndPeersDecode) {
  stun::message allocate;
  Turn::prepareAllocate(allocate);
  EXPECT_EQ(allocate.method, Turn::Method::allocate);
  EXPECT_TRUE(turnHas(allocate, stun::attribute_type::requested_transport));

  stun::message release;
  Turn::prepareRefresh(release, true);
  u32 lifetime = 1;
  const auto lifetimeAt = stun::find_attribute(release.attributes.ref(), stun::attribute_type::lifetime);
  ASSERT_TRUE(stun::get_uint32(lifetime, release.attributes.ref(), lifetimeAt.offset + 4, lifetimeAt.length));
  EXPECT_EQ(lifetime, 0u);
  stun::message keep;
  Turn::prepareRefresh(keep, false);
  EXPECT_FALSE(turnHas(keep, stun::attribute_type::lifetime));

  const address peers[] = {turnAddress("192.0.2.7:4000"), turnAddress("[2001:db8::5]:6000")};
  stun::message permission;
  Turn::prepareCreatePermission(permission, orv::array_const_ref<address>(peers, 2));
  const std::vector<address> decoded = turnPeers(permission);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].ipv4, peers[0].ipv4);
  EXPECT_EQ(decoded[0].port, 0);
  EXPECT_TRUE(orv::network::equal_ipv6(decoded[1].ipv6, peers[1].ipv6));

  stun::message bind;
  Turn::prepareChannelBind(bind, 0x4001, peers[1]);
  ASSERT_EQ(turnPeers(bind).size(), 1u);
  EXPECT_EQ(turnPeers(bind)[0].port, 6000);
  const auto channelAt = stun::find_attribute(bind.attributes.ref(), stun::attribute_type::channel_number);
  ASSERT_EQ(channelAt.length, 4u);
  EXPECT_EQ(bind.attributes[static_cast<i32>(channelAt.offset + 4)], 0x40);
  EXPECT_EQ(bind.attributes[static_cast<i32>(channelAt.offset + 5)], 0x01);

  // A 401/438 retry draws a new id: an IPv6 peer (XORed with the id) must
  // still name the same address afterwards.
  Turn::renewTransactionId(permission);
  const std::vector<address> renewed = turnPeers(permission);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_TRUE(orv::network::equal_ipv6(renewed[1].ipv6, peers[1].ipv6));
  EXPECT_EQ(renewed[0].ipv4, peers[0].ipv4);
}

TEST(RtpTurnWire, IndicationsAndChannelData) {
  const address peer = turnAddress("192.0.2.9:5004");
  const u8 media[3] = {1, 2, 3};
  array<u8> wire;
  Turn::encodeSendIndication(wire, peer, orv::array_const_ref<u8>(media, 3));
  TurnParsed send = turnParse(wire);
  EXPECT_EQ(send.message.type_class, stun::message_class::indication);
  EXPECT_EQ(send.message.method, Turn::Method::send);
  ASSERT_EQ(turnPeers(send.message).size(), 1u);
  EXPECT_EQ(turnPeers(send.message)[0].port, 5004);
  EXPECT_TRUE(turnHas(send.message, stun::attribute_type::fingerprint));

  std::vector<u8> payload(160, 0x55);
  Turn::encodeChannelData(wire, 0x4001, payload.data(), 160);
  ASSERT_EQ(wire.size(), 164);
  EXPECT_EQ(orv::testing_support::to_hex(orv::array_const_ref<u8>(wire.data(), 4)), "400100a0");

  u16 channel = 0;
  ASSERT_TRUE(Turn::parseChannelData(wire.data(), 164, channel));
  EXPECT_EQ(channel, 0x4001);
  wire[3] = 0xA4;  // length 4 too large
  EXPECT_FALSE(Turn::parseChannelData(wire.data(), 164, channel));
  EXPECT_FALSE(Turn::parseChannelData(wire.data(), 3, channel));
}

TEST(RtpTurnWire, FinaliseSignsOnceRealmAndNonceAreKnown) {
  TurnTransaction transaction;
  Turn::prepareAllocate(transaction.request);
  const Turn::Credentials credentials = turnAlice();
  array<u8> wire;
  transaction.finalise(credentials, wire, "phone/1");
  TurnParsed first = turnParse(wire);
  EXPECT_FALSE(turnHas(first.message, stun::attribute_type::message_integrity));
  EXPECT_TRUE(turnHas(first.message, stun::attribute_type::software));

  transaction.realm = orv::string("example.org");
  transaction.nonce = orv::string("n1");
  transaction.finalise(credentials, wire);
  transaction.finalise(credentials, wire);  // twice: nothing duplicated
  TurnParsed signed_ = turnParse(wire);
  EXPECT_EQ(stun::check_integrity(signed_.message, signed_.integrityInput.ref(), transaction.realm,
                                  credentials.userName, credentials.password),
            stun::integrity_result::long_term);
  u32 realms = 0;
  for (u32 at = 0; at + 4 <= static_cast<u32>(signed_.message.attributes.size());) {
    const auto& area = signed_.message.attributes;
    const u32 type = (u32{area[static_cast<i32>(at)]} << 8) | area[static_cast<i32>(at + 1)];
    const u32 length = (u32{area[static_cast<i32>(at + 2)]} << 8) | area[static_cast<i32>(at + 3)];
    realms += type == stun::attribute_type::realm ? 1 : 0;
    at += 4 + ((length + 3) & ~3u);
  }
  EXPECT_EQ(realms, 1u);

  // A keep-alive Binding is signed with the short-term key.
  TurnTransaction binding;
  Turn::prepareBindingKeepAlive(binding.request);
  binding.finalise(credentials, wire);
  TurnParsed keepAlive = turnParse(wire);
  EXPECT_EQ(stun::check_short_term_integrity(keepAlive.message, keepAlive.integrityInput.ref(), credentials.password),
            stun::integrity_result::short_term);
}

// The 401/438 dance and the integrity rules, one response after another on
// the same transaction.
TEST(RtpTurnWire, AuthenticationFollowsRealmAndNonce) {
  struct Step {
    const char* name;
    stun::message_class type;
    u32 error;
    const char* realm;
    const char* nonce;
    const char* signRealm;
    const char* password;
    Turn::AuthVerdict expected;
  };
  using C = stun::message_class;
  using V = Turn::AuthVerdict;
  const Step steps[] = {
      {"first 401 gives realm and nonce", C::error, 401, "example.org", "n1", nullptr, "wonderland", V::retry},
      {"unsigned success once realm is known", C::success, 0, nullptr, nullptr, nullptr, "wonderland", V::badMac},
      {"success signed with a wrong password", C::success, 0, nullptr, nullptr, "example.org", "guess", V::badMac},
      {"signed success", C::success, 0, nullptr, nullptr, "example.org", "wonderland", V::accept},
      {"438 with a new nonce", C::error, 438, "example.org", "n2", nullptr, "wonderland", V::retry},
      {"438 with the same nonce ends it", C::error, 438, "example.org", "n2", nullptr, "wonderland", V::failed},
      {"second 401 with the same realm ends it", C::error, 401, "example.org", "n3", nullptr, "wonderland",
       V::failed},
      {"another error", C::error, 486, nullptr, nullptr, nullptr, "wonderland", V::failed},
  };
  TurnTransaction transaction;
  Turn::prepareAllocate(transaction.request);
  const Turn::Credentials credentials = turnAlice();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    u8 idBefore[16];
    std::copy(std::begin(transaction.request.cookie_and_id), std::end(transaction.request.cookie_and_id), idBefore);
    const array<u8> wire =
        turnResponse(transaction.request, step.type, step.error, step.realm, step.nonce, step.signRealm, step.password);
    TurnParsed parsed = turnParse(wire);
    const Turn::AuthOutcome outcome = transaction.authenticate(credentials, parsed);
    EXPECT_EQ(outcome.verdict, step.expected);
    EXPECT_EQ(outcome.errorCode, step.error);
    const bool renewed = !std::equal(std::begin(idBefore), std::end(idBefore), transaction.request.cookie_and_id);
    EXPECT_EQ(renewed, step.expected == V::retry);
    EXPECT_EQ(transaction.request.method, Turn::Method::allocate);
  }
  EXPECT_EQ(orv::testing_support::std_text(transaction.realm), "example.org");
  EXPECT_EQ(orv::testing_support::std_text(transaction.nonce), "n2");

  // Without credentials a 401 cannot be answered.
  TurnTransaction anonymous;
  Turn::prepareAllocate(anonymous.request);
  TurnParsed challenge = turnParse(turnResponse(anonymous.request, C::error, 401, "example.org", "n1"));
  EXPECT_EQ(anonymous.authenticate(Turn::Credentials{}, challenge).verdict, V::failed);
}

TEST(RtpTurnWire, RequiredResponseMacNeedsUserNameAndShortTermKey) {
  Turn::Credentials credentials = turnAlice();
  credentials.requireResponseMac = true;
  TurnTransaction binding;
  Turn::prepareBindingKeepAlive(binding.request);
  stun::message response;
  response.type_class = stun::message_class::success;
  std::copy(std::begin(binding.request.cookie_and_id), std::end(binding.request.cookie_and_id),
            response.cookie_and_id);
  array<u8> wire;
  stun::write_message_short_term(response, wire, credentials.password, true);
  TurnParsed withoutName = turnParse(wire);
  EXPECT_EQ(binding.authenticate(credentials, withoutName).verdict, Turn::AuthVerdict::badMac);
  stun::set_text(response.attributes, stun::attribute_type::username, credentials.userName);
  wire.clear();
  stun::write_message_short_term(response, wire, credentials.password, true);
  TurnParsed named = turnParse(wire);
  EXPECT_EQ(binding.authenticate(credentials, named).verdict, Turn::AuthVerdict::accept);
}

TEST(RtpTurnWire, RefreshPeriodIsHalfTheLifetimeAtMostSixtySeconds) {
  const std::pair<u32, u32> cases[] = {{0, 600}, {600, 600}, {120, 600}, {60, 300}, {10, 50}, {1, 5}};
  for (const auto& [lifetime, ticks] : cases) {
    SCOPED_TRACE(lifetime);
    EXPECT_EQ(Turn::refreshPeriodTicks(lifetime), ticks);
  }
}

TEST(RtpTurnWire, RefreshCycleDecisions) {
  struct Case {
    const char* name;
    u32 method;
    bool error;
    bool hasRelayed;
    bool symmetric;
    bool hasChannel;
    const char* mappedBefore;  // "" unknown
    const char* inResponse;    // "" none
    Turn::RefreshNext next;
    bool changed;
    bool relayLost;
  };
  using N = Turn::RefreshNext;
  const Case cases[] = {
      {"refresh, channel, no mapping", Turn::Method::refresh, false, true, false, true, "", "", N::channelBind, false,
       false},
      {"refresh without mapped address asks", Turn::Method::refresh, false, true, false, false, "198.51.100.7:4000",
       "", N::bindingRequest, false, false},
      {"keep-alive sees a new port", Turn::Method::binding, false, false, false, false, "198.51.100.7:4000",
       "198.51.100.7:4002", N::periodRestart, true, false},
      {"keep-alive unchanged, channel", Turn::Method::binding, false, true, false, true, "198.51.100.7:4000",
       "198.51.100.7:4000", N::channelBind, false, false},
      {"channel bind done", Turn::Method::channelBind, false, true, false, true, "198.51.100.7:4000", "",
       N::periodRestart, false, false},
      {"failed refresh loses the relay", Turn::Method::refresh, true, true, false, true, "198.51.100.7:4000", "",
       N::periodRestart, false, true},
      {"failed binding", Turn::Method::binding, true, false, false, false, "198.51.100.7:4000", "", N::periodRestart,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turn::RefreshRecord record;
    record.hasRelayed = c.hasRelayed;
    record.symmetricNat = c.symmetric;
    record.hasChannel = c.hasChannel;
    if (*c.mappedBefore != 0) record.mapped0 = turnAddress(c.mappedBefore);
    stun::message response;
    response.type_class = c.error ? stun::message_class::error : stun::message_class::success;
    response.method = c.method;
    const address inResponse = *c.inResponse != 0 ? turnAddress(c.inResponse) : address{};
    const Turn::RefreshDecision decision =
        Turn::decideRefresh(c.method, record, response, *c.inResponse != 0 ? &inResponse : nullptr);
    EXPECT_EQ(decision.next, c.next);
    EXPECT_EQ(decision.mappedChanged, c.changed);
    EXPECT_EQ(decision.relayLost, c.relayLost);
    if (c.changed) {
      EXPECT_EQ(decision.mapped.port, 4002);
    }
  }
}

TEST(RtpTurnWire, OnePermissionPerPeerAddress) {
  orv::array<address> peers;
  EXPECT_TRUE(Turn::addPermissionPeer(peers, turnAddress("192.0.2.7:4000")));
  EXPECT_FALSE(Turn::addPermissionPeer(peers, turnAddress("192.0.2.7:4002")));
  EXPECT_TRUE(Turn::addPermissionPeer(peers, turnAddress("192.0.2.8:4000")));
  ASSERT_EQ(peers.size(), 2);
  EXPECT_EQ(peers[0].port, 0);
}

}  // namespace
