// The media socket's ICE packet I/O and TURN client on the in-memory
// fabric, in virtual time: check retransmission and its answer, a flood of
// forged checks beside genuine ones, and a whole relayed session through a
// scripted TURN server (401, allocation, permission, Send and Data
// indications, channel, ChannelData both ways, spoofed ChannelData, refresh
// at half the lifetime, release).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpFabric.h"
#include "Rtp_UdpSocket.h"
#include "orv_message_loop.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace {

namespace stun = orv::network::stun;
namespace Turn = Rtp::Private::Turn;
using orv::array;
using orv::u16;
using orv::u32;
using orv::u8;
using orv::network::address;
using Rtp::Private::IcePacket;
using Rtp::Private::OwnedRing;
using Rtp::Private::UdpSocket;
using Rtp::Testing::UdpFabric;

address ioAt(const char* text) { return address::parse(text, 0); }

class IoSinkRecorder final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address&, const address& remote, const u8* data, orv::i32 length) override {
    senders.push_back(remote);
    payloads.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  std::vector<address> senders;
  std::vector<std::string> payloads;
};

class IoSocketProbe final : public UdpSocket {
 public:
  using UdpSocket::UdpSocket;
  AddressRecord& record(orv::i32 index) { return *m_records[index]; }
};

// One socket on 192.0.2.10:5000 on the fabric, with its agent's side: the
// packets the socket hands over and how often it notified.
struct IoWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  UdpFabric fabric{11};
  Rtp::Private::UdpSocketContext context;
  IoSinkRecorder sink;
  orv::random::uniform::generator random{99};
  std::mutex randomLock;
  orv::u32 errorCode = 0;
  std::unique_ptr<IoSocketProbe> socket;
  orv::u32 notified = 0;
  address local = ioAt("192.0.2.10:5000");

  IoWorld() {
    context.backendFactory = fabric.backendFactory();
    context.random = &random;
    context.randomLock = &randomLock;
    orv::array<orv::network::interface_info> interfaces;
    orv::network::interface_info info;
    info.name = orv::string("eth0");
    info.address = ioAt("192.0.2.10");
    info.kind = orv::network::interface_kind::cable;
    info.flags = orv::network::interface_flags::up;
    interfaces.push_back(info);
    socket = std::make_unique<IoSocketProbe>(context, 1, address(), address(), interfaces, 5000, sink, errorCode,
                                             "Test");
  }
  void startIce() { socket->iceStart(notifyMessage()); }
  // As the network does: re-install first, then take the packets.
  orv::auto_ptr<orv::message> notifyMessage() {
    return orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] {
                                   ++notified;
                                   socket->iceStart(notifyMessage());
                                   socket->iceTakePackets(received);
                                 }));
  }
  // What the agent received since the last call.
  std::vector<orv::auto_ptr<IcePacket>> take() {
    std::vector<orv::auto_ptr<IcePacket>> out;
    while (orv::auto_ptr<IcePacket> packet = received.pop()) out.push_back(std::move(packet));
    return out;
  }
  OwnedRing<IcePacket> received;
};

orv::auto_ptr<IcePacket> ioCheck(const address& local, const address& remote, const char* password) {
  orv::auto_ptr<IcePacket> packet = orv::make_auto<IcePacket>();
  packet->localAddress = local;
  packet->remoteAddress = remote;
  stun::new_transaction_id(packet->message);
  stun::set_text(packet->message.attributes, stun::attribute_type::username, "them:us");
  stun::write_message_short_term(packet->message, packet->bytes, password, true);
  return packet;
}

array<u8> ioAnswer(const stun::message& request, stun::message_class type) {
  stun::message response;
  response.type_class = type;
  response.method = request.method;
  std::copy(std::begin(request.cookie_and_id), std::end(request.cookie_and_id), response.cookie_and_id);
  array<u8> wire;
  stun::write_message(response, wire, true);
  return wire;
}

orv::array_const_ref<u8> ioBytes(const array<u8>& bytes) { return bytes.ref(); }

TEST(UdpSocketIce, ChecksRetransmitUntilAnsweredOrTimedOut) {
  IoWorld world;
  world.socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
  world.startIce();
  const address silent = ioAt("192.0.2.20:6000");
  world.socket->start(world.local, silent);  // checks leave once the backend runs
  const address answering = ioAt("192.0.2.21:6000");
  world.fabric.bind(answering, [&](const address& at, const address& from, orv::array_const_ref<u8> bytes) {
    stun::message request;
    array<u8> integrity;
    if (stun::parse_message(request, integrity, bytes.data(), bytes.size())) {
      world.fabric.send(at, from, ioBytes(ioAnswer(request, stun::message_class::success)));
    }
  });
  world.socket->iceWritePacket(ioCheck(world.local, silent, "pw"));
  world.socket->iceWritePacket(ioCheck(world.local, answering, "pw"));
  // A packet from an address the socket does not have comes back failed.
  world.socket->iceWritePacket(ioCheck(ioAt("192.0.2.77:5000"), silent, "pw"));
  world.clock.run_for(50);
  std::vector<orv::auto_ptr<IcePacket>> taken = world.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0]->timedOut);

  world.clock.run_for(2950);
  const auto toSilent = world.fabric.sentTo(silent);
  ASSERT_EQ(toSilent.size(), 5u);
  const orv::i64 offsets[] = {0, 200, 600, 1400, 2200};
  for (std::size_t i = 0; i < toSilent.size(); ++i) {
    EXPECT_EQ(toSilent[i].sentAtMs - toSilent[0].sentAtMs, offsets[i]) << i;
  }
  EXPECT_EQ(world.fabric.sentTo(answering).size(), 1u);  // the answer ended it
  taken = world.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->message.type_class, stun::message_class::success);
  EXPECT_EQ(taken[0]->remoteAddress, answering);
  world.clock.run_for(200);
  taken = world.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0]->timedOut);
  EXPECT_EQ(taken[0]->remoteAddress, silent);
  EXPECT_GE(world.notified, 3u);

  // A cancelled check is not sent again and not reported.
  world.socket->iceWritePacket(ioCheck(world.local, silent, "pw"));
  world.clock.run_for(100);
  world.socket->iceCancelRequest(world.socket->record(0).iceRequests.entries[0]->packet->message.cookie_and_id);
  world.clock.run_for(4000);
  EXPECT_EQ(world.fabric.sentTo(silent).size(), 6u);
  EXPECT_TRUE(world.take().empty());
}

// 10 forged checks every 10 ms (1000/s) from many sources beside the peer's
// genuine ones every 50 ms: every genuine check reaches the agent.
TEST(UdpSocketIce, ForgedFloodLetsGenuineChecksThrough) {
  IoWorld world;
  world.socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
  world.socket->iceSetLocalPassword("our-ice-password");
  world.startIce();
  const address peer = ioAt("192.0.2.30:7000");
  world.socket->start(world.local, peer);
  orv::u32 genuineSent = 0;
  for (orv::i32 ms = 0; ms < 1000; ms += 10) {
    for (orv::i32 i = 0; i < 10; ++i) {
      address attacker = ioAt("192.0.2.200:1000");
      attacker.port = static_cast<orv::u16>(1000 + i);
      world.fabric.send(attacker, world.local, ioBytes(ioCheck(attacker, world.local, "guessed")->bytes));
    }
    if (ms % 50 == 0) {
      world.fabric.send(peer, world.local, ioBytes(ioCheck(peer, world.local, "our-ice-password")->bytes));
      ++genuineSent;
    }
    world.clock.run_for(10);
  }
  world.clock.run_for(200);
  orv::u32 genuine = 0;
  orv::u32 forged = 0;
  for (const auto& packet : world.take()) {
    (packet->remoteAddress == peer ? genuine : forged) += 1;
  }
  EXPECT_EQ(genuine, genuineSent);
  EXPECT_LE(forged, 1000u / 70 + 1);  // one per 70 ms at most
}

// A scripted TURN server (RFC 5766 over the fabric) with long-term
// credentials alice/wonderland in "example.org", relaying to peers.
class IoTurnServer {
 public:
  IoTurnServer(UdpFabric& fabric, const address& at, orv::u32 lifetime)
      : m_fabric(fabric), m_at(at), m_lifetime(lifetime) {
    m_relayed = at;
    m_relayed.port = 50000;
    fabric.bind(at, [this](const address&, const address& from, orv::array_const_ref<u8> bytes) {
      receive(from, bytes);
    });
  }
  const address& relayed() const { return m_relayed; }
  std::vector<orv::u32> methods;             // every request's method, in order
  orv::u32 unsignedAllocates = 0;
  orv::u32 releases = 0;                     // Refresh with LIFETIME 0
  std::vector<orv::i64> refreshTimes;        // virtual ms of the other Refreshes
  std::vector<address> permitted;
  orv::u16 channel = 0;
  address channelPeer;
  std::vector<std::pair<address, array<u8>>> relayedOut;  // Send and ChannelData
  orv::testing_support::virtual_clock* clock = nullptr;
  address lastClient;

  // Sends `data` from `peer` to the client as the server relays it.
  void relayIn(const address& peer, const array<u8>& data, bool asChannelData) {
    array<u8> wire;
    if (asChannelData) {
      Turn::encodeChannelData(wire, channel, data.data(), static_cast<orv::u32>(data.size()));
    } else {
      Turn::encodeDataIndication(wire, peer, data.ref());
    }
    m_fabric.send(m_at, lastClient, wire.ref());
  }

 private:
  void receive(const address& from, orv::array_const_ref<u8> bytes) {
    lastClient = from;
    u16 number = 0;
    if (Turn::parseChannelData(bytes.data(), static_cast<orv::u32>(bytes.size()), number) && number == channel &&
        channel != 0) {
      relayedOut.emplace_back(channelPeer, array<u8>(orv::array_const_ref<u8>(bytes.data() + 4, bytes.size() - 4)));
      return;
    }
    stun::message request;
    array<u8> integrity;
    if (!stun::parse_message(request, integrity, bytes.data(), bytes.size())) return;
    const orv::array_const_ref<u8> area = request.attributes.ref();
    if (request.type_class == stun::message_class::indication && request.method == Turn::Method::send) {
      address peer;
      array<u8> data;
      const stun::attribute_ref peerAt = stun::find_attribute(area, stun::attribute_type::xor_peer_address);
      const stun::attribute_ref dataAt = stun::find_attribute(area, stun::attribute_type::data);
      if (stun::parse_address_attribute(peer, area, peerAt.offset + 4, peerAt.length) &&
          stun::get_bytes(data, area, dataAt.offset + 4, dataAt.length)) {
        (void)stun::xor_mapped_address(peer, request.cookie_and_id);
        relayedOut.emplace_back(peer, std::move(data));
      }
      return;
    }
    if (request.type_class != stun::message_class::request) return;
    methods.push_back(request.method);
    stun::message response;
    response.method = request.method;
    std::copy(std::begin(request.cookie_and_id), std::end(request.cookie_and_id), response.cookie_and_id);
    const bool isBinding = request.method == Turn::Method::binding;
    if (!isBinding && stun::check_integrity(request, integrity.ref(), "example.org", "alice", "wonderland") !=
                          stun::integrity_result::long_term) {
      if (request.method == Turn::Method::allocate) ++unsignedAllocates;
      response.type_class = stun::message_class::error;
      stun::error_info info;
      info.error_class = 4;
      info.number = 1;
      const stun::attribute_ref added = stun::add_attribute(response.attributes, stun::attribute_type::error_code);
      stun::put_error_info(response.attributes, added.offset + 4, 0, info);
      stun::finish_attribute(response.attributes, added, added.offset + 4, 0);
      stun::set_text(response.attributes, stun::attribute_type::realm, "example.org");
      stun::set_text(response.attributes, stun::attribute_type::nonce, "nonce-1");
      array<u8> wire;
      stun::write_message(response, wire, true);
      m_fabric.send(m_at, from, wire.ref());
      return;
    }
    response.type_class = stun::message_class::success;
    auto setXor = [&](u16 type, address value) {
      (void)stun::xor_mapped_address(value, response.cookie_and_id);
      stun::set_address(response.attributes, type, value);
    };
    const stun::attribute_ref peerAt = stun::find_attribute(area, stun::attribute_type::xor_peer_address);
    address peer;
    if (peerAt.offset < static_cast<orv::u32>(area.size()) &&
        stun::parse_address_attribute(peer, area, peerAt.offset + 4, peerAt.length)) {
      (void)stun::xor_mapped_address(peer, request.cookie_and_id);
    }
    switch (request.method) {
      case Turn::Method::binding:
        setXor(stun::attribute_type::xor_mapped_address, from);
        break;
      case Turn::Method::allocate:
        setXor(stun::attribute_type::xor_relayed_address, m_relayed);
        setXor(stun::attribute_type::xor_mapped_address, from);
        stun::set_uint32(response.attributes, stun::attribute_type::lifetime, m_lifetime);
        break;
      case Turn::Method::refresh: {
        u32 lifetime = m_lifetime;
        const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::lifetime);
        if (at.offset < static_cast<orv::u32>(area.size())) (void)stun::get_uint32(lifetime, area, at.offset + 4, at.length);
        if (lifetime == 0) {
          ++releases;
        } else if (clock != nullptr) {
          refreshTimes.push_back(clock->elapsed_ms());
        }
        stun::set_uint32(response.attributes, stun::attribute_type::lifetime, lifetime);
        break;
      }
      case Turn::Method::createPermission:
        permitted.push_back(peer);
        break;
      case Turn::Method::channelBind: {
        const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::channel_number);
        channel = static_cast<u16>((area[static_cast<orv::i32>(at.offset + 4)] << 8) |
                                   area[static_cast<orv::i32>(at.offset + 5)]);
        channelPeer = peer;
        break;
      }
      default:
        break;
    }
    array<u8> wire;
    if (isBinding) {
      stun::write_message(response, wire, true);
    } else {
      ASSERT_TRUE(stun::write_message_long_term(response, wire, "example.org", "alice", "wonderland", true));
    }
    m_fabric.send(m_at, from, wire.ref());
  }

  UdpFabric& m_fabric;
  address m_at;
  address m_relayed;
  orv::u32 m_lifetime;
};

TEST(UdpSocketTurn, RelayedSessionFromAllocationToRelease) {
  IoWorld world;
  const address serverAt = ioAt("198.51.100.1:3478");
  IoTurnServer server(world.fabric, serverAt, 60);
  server.clock = &world.clock;
  orv::auto_ptr<UdpSocket::ServerSettings> settings = orv::make_auto<UdpSocket::ServerSettings>();
  settings->serverAddress = serverAt;
  settings->userName = orv::string("alice");
  settings->password = orv::string("wonderland");
  world.socket->resetAndGatherCandidates(UdpSocket::TurnAlways, std::move(settings), {});
  world.clock.run_for(1000);

  // Allocation through 401.
  ASSERT_EQ(world.socket->record(0).relayedAddress, server.relayed());
  EXPECT_EQ(server.unsignedAllocates, 1u);
  EXPECT_TRUE(world.socket->gatheringFinished());

  // A check from the relayed address: a signed CreatePermission first, the
  // check as a Send indication half a second later.
  world.startIce();
  const address peer = ioAt("203.0.113.9:7000");
  orv::auto_ptr<IcePacket> check = ioCheck(server.relayed(), peer, "pw");
  const stun::message sentCheck = check->message;
  world.socket->iceWritePacket(std::move(check));
  world.clock.run_for(300);
  ASSERT_EQ(server.permitted.size(), 1u);
  EXPECT_EQ(server.permitted[0].port, 0);
  EXPECT_TRUE(server.relayedOut.empty());
  world.clock.run_for(300);
  ASSERT_EQ(server.relayedOut.size(), 1u);
  EXPECT_EQ(server.relayedOut[0].first, peer);

  // The peer's answer comes back in a Data indication: the agent sees it on
  // the relayed address, from the peer.
  server.relayIn(peer, ioAnswer(sentCheck, stun::message_class::success), false);
  world.clock.run_for(200);
  std::vector<orv::auto_ptr<IcePacket>> taken = world.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->localAddress, server.relayed());
  EXPECT_EQ(taken[0]->remoteAddress, peer);
  EXPECT_EQ(taken[0]->message.type_class, stun::message_class::success);

  // Media through a channel: the refresh cycle binds it within a tick or
  // three (Refresh, Binding for the mapped address, ChannelBind).
  world.socket->start(server.relayed(), peer);
  world.clock.run_for(1000);
  ASSERT_NE(server.channel, 0);
  EXPECT_EQ(server.channelPeer, peer);
  const std::string media = "rtp-media";
  world.socket->send(reinterpret_cast<const u8*>(media.data()), static_cast<orv::u32>(media.size()));
  world.clock.run_for(10);
  ASSERT_EQ(server.relayedOut.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(server.relayedOut[1].second.data()),
                        static_cast<std::size_t>(server.relayedOut[1].second.size())),
            media);

  // ChannelData from the server is the peer's media; the same frame from
  // anyone else is an ordinary datagram from its real sender.
  const array<u8> inbound(orv::array_const_ref<u8>(reinterpret_cast<const u8*>("reply"), 5));
  server.relayIn(peer, inbound, true);
  array<u8> spoofed;
  Turn::encodeChannelData(spoofed, server.channel, inbound.data(), 5);
  world.fabric.send(ioAt("198.51.100.66:3478"), world.local, spoofed.ref());
  world.clock.run_for(10);
  ASSERT_EQ(world.sink.payloads.size(), 2u);
  EXPECT_EQ(world.sink.payloads[0], "reply");
  EXPECT_EQ(world.sink.senders[0], peer);
  EXPECT_EQ(world.sink.payloads[1].size(), 9u);
  EXPECT_EQ(world.sink.senders[1], ioAt("198.51.100.66:3478"));

  // LIFETIME 60: refreshed every 30 s, not every 60 s.
  const std::size_t refreshesBefore = server.refreshTimes.size();
  world.clock.run_for(61000);
  ASSERT_GE(server.refreshTimes.size(), refreshesBefore + 2);
  const orv::i64 gap = server.refreshTimes.back() - server.refreshTimes[server.refreshTimes.size() - 2];
  EXPECT_GE(gap, 29000);
  EXPECT_LE(gap, 31000);

  // Destruction releases the allocation: two Refreshes with LIFETIME 0.
  world.socket.reset();
  world.clock.run_for(10);
  EXPECT_EQ(server.releases, 2u);
}

}  // namespace
