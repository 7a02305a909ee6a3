// The TURN client pieces against coturn's turnserver (lt-cred-mech) with
// turnutils_peer as the far end, both on 127.0.0.1: an allocation through
// 401, a permission, data both ways as Send/Data indications and as
// ChannelData (the replies unwrapped by the socket's intake), a refresh
// and a release; a wrong password ends cleanly after the second 401.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Rtp_TurnDoubles.h"
#include "orv_test_coturn.h"
#include "orv_test_support.h"

namespace {

using namespace Rtp::Private;
using orv::array;
using orv::network::address;
using orv::testing_support::coturn_socket;
namespace stun = orv::network::stun;

using TurnPeerReply = Rtp::Testing::TurnParsed;
using Rtp::Testing::TurnTransaction;

address turnPeerLoopback(u16 port) {
  address value;
  value.ipv4 = 0x7F000001;
  value.port = port;
  return value;
}

// Finalises and sends the transaction's request until the server answers
// it (same transaction id, from the server's port); retransmits every
// 200 ms for up to five seconds.
bool turnPeerTransact(const coturn_socket& socket, u16 server, TurnTransaction& transaction,
                      const Turn::Credentials& credentials, TurnPeerReply& reply) {
  array<u8> wire;
  transaction.finalise(credentials, wire);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    socket.send_to(server, wire);
    u16 from = 0;
    const std::vector<u8> answer = socket.receive(200, &from);
    if (answer.empty() || from != server) continue;
    if (!stun::parse_message(reply.message, reply.integrityInput, answer.data(), static_cast<orv::i32>(answer.size())))
      continue;
    if (std::equal(std::begin(reply.message.cookie_and_id), std::end(reply.message.cookie_and_id),
                   transaction.request.cookie_and_id)) {
      return true;
    }
  }
  return false;
}

// Runs a transaction through authentication: a 401/438 is answered once
// with the new realm or nonce. Returns the final verdict.
Turn::AuthVerdict turnPeerAuthenticated(const coturn_socket& socket, u16 server, TurnTransaction& transaction,
                                        const Turn::Credentials& credentials, TurnPeerReply& reply) {
  for (int round = 0; round < 3; ++round) {
    if (!turnPeerTransact(socket, server, transaction, credentials, reply)) return Turn::AuthVerdict::badMac;
    const Turn::AuthOutcome outcome = transaction.authenticate(credentials, reply);
    if (outcome.verdict != Turn::AuthVerdict::retry) return outcome.verdict;
  }
  return Turn::AuthVerdict::failed;
}

// Waits for the echo relayed by the server and passes it through the
// socket's receive path; returns what it delivered.
ReceiveResult turnPeerRelayedEcho(const coturn_socket& socket, Rtp::Testing::IntakeRig& rig,
                                  std::vector<u8>& datagram) {
  for (int tries = 0; tries < 20; ++tries) {
    u16 from = 0;
    datagram = socket.receive(250, &from);
    if (datagram.empty()) continue;
    return rig.receive(turnPeerLoopback(socket.port), turnPeerLoopback(from), datagram.data(),
                       static_cast<u32>(datagram.size()), 0);
  }
  ADD_FAILURE() << "no relayed echo from the server";
  return ReceiveResult{};
}

Turn::Credentials turnPeerAlice(const char* password) {
  Turn::Credentials credentials;
  credentials.userName = "alice";
  credentials.password = password;
  return credentials;
}

TEST(RtpTurnPeer, AllocatePermitRelayRefreshRelease) {
  ORV_REQUIRE_TOOL("turnserver");
  ORV_REQUIRE_TOOL("turnutils_peer");
  const orv::testing_support::coturn_server server({"--allow-loopback-peers"});
  ASSERT_TRUE(server.started());
  const orv::testing_support::coturn_echo_peer echo;
  ASSERT_TRUE(echo.started());
  ASSERT_TRUE(echo.answers());
  const coturn_socket socket;
  const Turn::Credentials credentials = turnPeerAlice("wonderland");

  // Allocate: the first attempt is unsigned, the 401 supplies realm and
  // nonce, the second is signed and the success carries our key.
  TurnTransaction transaction;
  Turn::prepareAllocate(transaction.request);
  TurnPeerReply reply;
  ASSERT_EQ(turnPeerAuthenticated(socket, server.port(), transaction, credentials, reply), Turn::AuthVerdict::accept);
  ASSERT_EQ(reply.message.type_class, stun::message_class::success) << orv::testing_support::std_text(
      stun::to_string(reply.message));
  EXPECT_EQ(orv::testing_support::std_text(transaction.realm), "example.org");
  address relayed;
  ASSERT_TRUE(Turn::relayedAddress(reply.message, relayed));
  EXPECT_EQ(relayed.ipv4, 0x7F000001u);
  address mapped;
  const stun::attribute_ref mappedAt =
      stun::find_attribute(reply.message.attributes.ref(), stun::attribute_type::xor_mapped_address);
  ASSERT_TRUE(stun::parse_address_attribute(mapped, reply.message.attributes.ref(), mappedAt.offset + 4,
                                            mappedAt.length));
  (void)stun::xor_mapped_address(mapped, reply.message.cookie_and_id);
  EXPECT_EQ(mapped.port, socket.port);
  const u32 lifetime = Turn::responseLifetime(reply.message);
  EXPECT_GT(lifetime, 0u);
  EXPECT_EQ(Turn::refreshPeriodTicks(lifetime), std::min<u32>(Turn::kRefreshPeriodTicks, lifetime * 5));

  // Permission for the peer: the permission transaction starts from the
  // server transaction's realm and nonce, so it is signed at once.
  const address peer = turnPeerLoopback(echo.port());
  orv::array<address> permissionPeers;
  ASSERT_TRUE(Turn::addPermissionPeer(permissionPeers, peer));
  TurnTransaction permission;
  permission.realm = transaction.realm;
  permission.nonce = transaction.nonce;
  Turn::prepareCreatePermission(permission.request, permissionPeers.ref());
  ASSERT_EQ(turnPeerAuthenticated(socket, server.port(), permission, credentials, reply), Turn::AuthVerdict::accept);
  ASSERT_EQ(reply.message.type_class, stun::message_class::success);

  // The receive path trusts this server on our local address.
  Rtp::Testing::IntakeRig rig;
  rig.relays.push_back(RelayServer{turnPeerLoopback(socket.port), turnPeerLoopback(server.port())});

  // Send indication out, Data indication back, unwrapped to the peer.
  const u8 media[12] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xCA, 0xFE, 0xBA, 0xBE};
  array<u8> wire;
  Turn::encodeSendIndication(wire, peer, orv::array_const_ref<u8>(media, 12));
  socket.send_to(server.port(), wire);
  std::vector<u8> datagram;
  ReceiveResult delivered = turnPeerRelayedEcho(socket, rig, datagram);
  ASSERT_EQ(delivered.action, ReceiveResult::Action::deliver);
  EXPECT_EQ(delivered.remote, peer);
  ASSERT_EQ(delivered.size, 12u);
  EXPECT_TRUE(std::equal(media, media + 12, delivered.data));

  // ChannelBind, then ChannelData both ways.
  transaction.request.attributes.clear();
  Turn::prepareChannelBind(transaction.request, 0x4001, peer);
  ASSERT_EQ(turnPeerAuthenticated(socket, server.port(), transaction, credentials, reply), Turn::AuthVerdict::accept);
  ASSERT_EQ(reply.message.type_class, stun::message_class::success);
  rig.channels.push_back(UdpSocket::Channel{0x4001, peer});
  Turn::encodeChannelData(wire, 0x4001, media, 12);
  socket.send_to(server.port(), wire);
  delivered = turnPeerRelayedEcho(socket, rig, datagram);
  ASSERT_EQ(delivered.action, ReceiveResult::Action::deliver);
  EXPECT_EQ(datagram.size(), 16u);  // it came as ChannelData
  EXPECT_EQ(delivered.remote, peer);
  ASSERT_EQ(delivered.size, 12u);
  EXPECT_TRUE(std::equal(media, media + 12, delivered.data));

  // Refresh keeps the allocation; its response has no mapped address, so
  // the cycle asks with a Binding request before it binds the channel again.
  Turn::prepareRefresh(transaction.request, false);
  ASSERT_EQ(turnPeerAuthenticated(socket, server.port(), transaction, credentials, reply), Turn::AuthVerdict::accept);
  ASSERT_EQ(reply.message.type_class, stun::message_class::success);
  Turn::RefreshRecord record;
  record.hasRelayed = true;
  record.hasChannel = true;
  record.mapped0 = mapped;
  EXPECT_EQ(Turn::decideRefresh(Turn::Method::refresh, record, reply.message, nullptr).next,
            Turn::RefreshNext::bindingRequest);

  // Release: the server confirms with LIFETIME 0 (RFC 5766 section 7.2).
  Turn::prepareRefresh(transaction.request, true);
  ASSERT_EQ(turnPeerAuthenticated(socket, server.port(), transaction, credentials, reply), Turn::AuthVerdict::accept);
  EXPECT_EQ(reply.message.type_class, stun::message_class::success);
  EXPECT_EQ(Turn::responseLifetime(reply.message), 0u);
}

TEST(RtpTurnPeer, WrongPasswordFailsAfterTheSecondChallenge) {
  ORV_REQUIRE_TOOL("turnserver");
  const orv::testing_support::coturn_server server;
  ASSERT_TRUE(server.started());
  const coturn_socket socket;
  TurnTransaction transaction;
  Turn::prepareAllocate(transaction.request);
  TurnPeerReply reply;
  EXPECT_EQ(turnPeerAuthenticated(socket, server.port(), transaction, turnPeerAlice("wonderlant"), reply),
            Turn::AuthVerdict::failed);
  EXPECT_EQ(reply.message.type_class, stun::message_class::error);
}

}  // namespace
