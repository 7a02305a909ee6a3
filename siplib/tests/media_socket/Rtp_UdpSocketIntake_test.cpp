#include "Rtp_UdpSocketIntake.h"

#include <gtest/gtest.h>

#include <vector>

#include "Rtp_TurnDoubles.h"
#include "orv_test_support.h"

namespace {

using namespace Rtp::Private;
using orv::array;
using orv::network::address;
namespace stun = orv::network::stun;
using Action = ReceiveResult::Action;

address ioAddress(const char* text) { return address::parse(orv::string(text), 0); }

const char* const kIoPassword = "ice-password-of-ours";

// A Binding request, signed with `password` when given.
array<u8> ioBindingRequest(const char* password) {
  stun::message request;
  stun::new_transaction_id(request);
  stun::set_text(request.attributes, stun::attribute_type::username, orv::string("ours:theirs"));
  array<u8> wire;
  if (password != nullptr) {
    stun::write_message_short_term(request, wire, orv::string(password), true);
  } else {
    stun::write_message(request, wire, true);
  }
  return wire;
}

array<u8> ioBindingResponse() {
  stun::message response;
  response.type_class = stun::message_class::success;
  stun::new_transaction_id(response);
  array<u8> wire;
  stun::write_message(response, wire, true);
  return wire;
}

// A socket's view with one TURN allocation: local 127.0.0.1:5000, server
// 127.0.0.1:3478, channel 0x4001 to the peer 192.0.2.9:7000.
struct IoFixture {
  address local = ioAddress("127.0.0.1:5000");
  address server = ioAddress("127.0.0.1:3478");
  address peer = ioAddress("192.0.2.9:7000");
  address stranger = ioAddress("127.0.0.1:3479");
  Rtp::Testing::IntakeRig rig;
  orv::i64 now = 1000;

  IoFixture() {
    rig.channels.push_back(UdpSocket::Channel{0x4001, peer});
    rig.relays.push_back(RelayServer{local, server});
    rig.icePassword = orv::string(kIoPassword);
  }
  ReceiveResult receive(const array<u8>& datagram, const address& from) {
    return rig.receive(local, from, datagram.data(), static_cast<u32>(datagram.size()), now);
  }
};

TEST(RtpUdpSocketIntake, ForgedChecksAreSpacedGenuineOnesPass) {
  IoFixture f;
  const array<u8> forged = ioBindingRequest("not-our-password");
  const array<u8> unsigned_ = ioBindingRequest(nullptr);
  const array<u8> genuine = ioBindingRequest(kIoPassword);
  EXPECT_EQ(f.receive(forged, f.stranger).action, Action::queued);
  f.now += 69;
  EXPECT_EQ(f.receive(unsigned_, f.stranger).action, Action::dropped);
  // The flood does not hold back a signed check, at any spacing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.receive(genuine, f.stranger).action, Action::queued);
  f.now += 1;  // 70 ms after the last accepted forged one
  EXPECT_EQ(f.receive(forged, f.stranger).action, Action::queued);
  u32 missedBinding = 0;
  u32 missedOther = 0;
  EXPECT_EQ(f.rig.drain(&missedBinding, &missedOther).size(), 5u);
  EXPECT_EQ(missedBinding, 1u);
  EXPECT_EQ(missedOther, 0u);
  f.rig.drain(&missedBinding, &missedOther);
  EXPECT_EQ(missedBinding, 0u);  // counters restart at every tick
}

TEST(RtpUdpSocketIntake, ReserveKeepsBuffersForResponses) {
  IoFixture f;
  const array<u8> response = ioBindingResponse();
  for (u32 i = 0; i < kIntakeBuffers - 7; ++i) ASSERT_EQ(f.receive(response, f.server).action, Action::queued);
  ASSERT_EQ(f.rig.freeRing.size(), 7u);
  f.now += 1000;
  EXPECT_EQ(f.receive(ioBindingRequest(nullptr), f.stranger).action, Action::dropped);
  EXPECT_EQ(f.receive(ioBindingRequest(kIoPassword), f.stranger).action, Action::queued);
  EXPECT_EQ(f.receive(response, f.server).action, Action::queued);
  for (u32 i = 0; i < 5; ++i) (void)f.receive(response, f.server);
  ASSERT_EQ(f.rig.freeRing.size(), 0u);
  EXPECT_EQ(f.receive(response, f.server).action, Action::dropped);
  EXPECT_EQ(f.receive(ioBindingRequest(kIoPassword), f.stranger).action, Action::dropped);
  u32 missedBinding = 0;
  u32 missedOther = 0;
  f.rig.drain(&missedBinding, &missedOther);
  EXPECT_EQ(missedBinding, 2u);
  EXPECT_EQ(missedOther, 1u);
  EXPECT_EQ(f.rig.freeRing.size(), kIntakeBuffers);
}

// ChannelData and Data indications: unwrapped only from our TURN server.
TEST(RtpUdpSocketIntake, RelayedDataIsUnwrappedOnlyFromTheServer) {
  IoFixture f;
  const u8 media[6] = {0x80, 0x00, 0x00, 0x01, 0xAA, 0xBB};
  array<u8> channelData;
  Turn::encodeChannelData(channelData, 0x4001, media, 6);
  array<u8> dataIndication;
  Turn::encodeDataIndication(dataIndication, f.peer, orv::array_const_ref<u8>(media, 6));

  ReceiveResult fromServer = f.receive(channelData, f.server);
  ASSERT_EQ(fromServer.action, Action::deliver);
  EXPECT_EQ(fromServer.remote, f.peer);
  EXPECT_EQ(fromServer.size, 6u);
  EXPECT_EQ(fromServer.data[0], 0x80);

  // Spoofed: the same frame from another port is an ordinary datagram,
  // with its real sender and bytes.
  ReceiveResult spoofed = f.receive(channelData, f.stranger);
  ASSERT_EQ(spoofed.action, Action::deliver);
  EXPECT_EQ(spoofed.remote, f.stranger);
  EXPECT_EQ(spoofed.size, 10u);

  // A length field 4 too large: not ChannelData.
  channelData[3] = static_cast<u8>(channelData[3] + 4);
  ReceiveResult wrongLength = f.receive(channelData, f.server);
  EXPECT_EQ(wrongLength.remote, f.server);
  EXPECT_EQ(wrongLength.size, 10u);

  // A Data indication with media from the server: unwrapped even though a
  // channel exists (the server may relay a peer without a channel).
  ReceiveResult unwrapped = f.receive(dataIndication, f.server);
  ASSERT_EQ(unwrapped.action, Action::deliver);
  EXPECT_EQ(unwrapped.remote, f.peer);
  EXPECT_EQ(unwrapped.size, 6u);
  // From anyone else it is an ordinary STUN message for the tick, which
  // drops Data indications not from the server.
  EXPECT_EQ(f.receive(dataIndication, f.stranger).action, Action::queued);
  // Without an allocation nothing is unwrapped.
  f.rig.relays.clear();
  EXPECT_EQ(f.receive(dataIndication, f.server).action, Action::queued);
}

TEST(RtpUdpSocketIntake, CheckThroughAChannelBecomesADataIndicationFromTheServer) {
  IoFixture f;
  const array<u8> check = ioBindingRequest(nullptr);
  array<u8> frame;
  Turn::encodeChannelData(frame, 0x4001, check.data(), static_cast<u32>(check.size()));
  EXPECT_EQ(f.receive(frame, f.server).action, Action::queued);
  f.now += 10;
  EXPECT_EQ(f.receive(frame, f.server).action, Action::dropped);  // rate limited like a direct check
  const std::vector<PacketBuffer> queued = f.rig.drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].remoteAddress, f.server);
  stun::message wrapped;
  array<u8> integrity;
  ASSERT_TRUE(stun::parse_message(wrapped, integrity, queued[0].bytes.data(), queued[0].bytes.size()));
  EXPECT_EQ(wrapped.method, Turn::Method::data);
  EXPECT_EQ(wrapped.type_class, stun::message_class::indication);
}

TEST(RtpUdpSocketIntake, StateDecidesWhatIsKept) {
  IoFixture f;
  array<u8> malformed = ioBindingResponse();
  malformed[malformed.size() - 1] ^= 1;  // FINGERPRINT no longer matches
  const u8 rtp[12] = {0x80};
  const array<u8> media(orv::array_const_ref<u8>(rtp, 12));
  f.rig.started = false;
  EXPECT_EQ(f.receive(malformed, f.server).action, Action::dropped);
  EXPECT_EQ(f.receive(media, f.stranger).action, Action::dropped);
  f.rig.started = true;
  f.rig.gatheringActive = false;
  EXPECT_EQ(f.receive(ioBindingResponse(), f.server).action, Action::deliver);  // no tick to take it
  EXPECT_EQ(f.rig.drain().size(), 0u);
}

orv::auto_ptr<IcePacket> ioPacket(stun::message_class type) {
  orv::auto_ptr<IcePacket> packet = orv::make_auto<IcePacket>();
  packet->message.type_class = type;
  stun::new_transaction_id(packet->message);
  return packet;
}

// Sends at ticks 0, 2, 6, 14 and 22 after the first, timed out at 30,
// whatever the tick granularity.
TEST(RtpUdpSocketIceQueue, RetransmissionScheduleInTicks) {
  for (u32 step : {1u, 2u, 3u}) {
    SCOPED_TRACE(step);
    UdpSocket::IceRequestQueue queue;
    appendIcePacket(queue, ioPacket(stun::message_class::request), address{}, array<u8>{}, 1);
    std::vector<u32> sentAt;
    u32 timedOutAt = 0;
    u32 now = 0;
    while (now < 40 && queue.entries.size() > 0) {
      now += step;
      tickIceQueue(
          queue, step, [&](const UdpSocket::IceQueueEntry&) { sentAt.push_back(now); },
          [&](orv::auto_ptr<IcePacket>&& packet, const UdpSocket::IceQueueEntry&) {
            EXPECT_TRUE(packet->timedOut);
            timedOutAt = now;
          });
    }
    if (step == 1) {
      EXPECT_EQ(sentAt, (std::vector<u32>{1, 3, 7, 15, 23}));
      EXPECT_EQ(timedOutAt, 31u);
    }
    EXPECT_EQ(sentAt.size(), 5u);
    EXPECT_GE(timedOutAt, 31u);
  }
}

TEST(RtpUdpSocketIceQueue, ResponsesOnceCancelAndAnswer) {
  UdpSocket::IceRequestQueue queue;
  appendIcePacket(queue, ioPacket(stun::message_class::success), address{}, array<u8>{}, 1);
  orv::auto_ptr<IcePacket> request = ioPacket(stun::message_class::request);
  u8 id[16];
  std::copy(std::begin(request->message.cookie_and_id), std::end(request->message.cookie_and_id), id);
  appendIcePacket(queue, std::move(request), address{}, array<u8>{}, 5);  // a new permission delays it
  u32 sends = 0;
  tickIceQueue(
      queue, 1, [&](const UdpSocket::IceQueueEntry&) { ++sends; },
      [](orv::auto_ptr<IcePacket>&&, const UdpSocket::IceQueueEntry&) {});
  EXPECT_EQ(sends, 1u);
  EXPECT_EQ(queue.entries.size(), 1);
  u8 other[16] = {};
  EXPECT_FALSE(takeAnsweredRequest(queue, other));
  orv::auto_ptr<IcePacket> answered = takeAnsweredRequest(queue, id);
  ASSERT_TRUE(answered);
  EXPECT_EQ(queue.entries.size(), 0);

  appendIcePacket(queue, std::move(answered), address{}, array<u8>{}, 1);
  appendIcePacket(queue, ioPacket(stun::message_class::request), address{}, array<u8>{}, 1);
  u32 cancelled = 0;
  const auto cancelIt = [&] {
    cancelIcePackets(queue, id, [&](const UdpSocket::IceQueueEntry&, u32) { ++cancelled; });
  };
  cancelIt();
  cancelIt();
  EXPECT_EQ(cancelled, 1u);
  // The cancelled check is neither sent nor reported timed out, yet an
  // answer arriving meanwhile still finds it.
  u32 sent = 0;
  u32 timedOut = 0;
  const auto tickOnce = [&] {
    tickIceQueue(
        queue, 1, [&](const UdpSocket::IceQueueEntry& entry) { sent += sameTransaction(*entry.packet, id) ? 1 : 0; },
        [&](orv::auto_ptr<IcePacket>&& packet, const UdpSocket::IceQueueEntry&) {
          timedOut += sameTransaction(*packet, id) ? 1 : 0;
        });
  };
  tickOnce();
  EXPECT_TRUE(takeAnsweredRequest(queue, id));
  appendIcePacket(queue, ioPacket(stun::message_class::request), address{}, array<u8>{}, 1);
  std::copy(std::begin(queue.entries[1]->packet->message.cookie_and_id),
            std::end(queue.entries[1]->packet->message.cookie_and_id), id);
  cancelIt();
  for (int i = 0; i < 40; ++i) tickOnce();
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(timedOut, 0u);
  EXPECT_EQ(queue.entries.size(), 0);
}

TEST(RtpUdpSocketIo, LogWindowOpensAndCloses) {
  orv::u64 counter = 0;
  std::vector<std::pair<u32, LogWindowChange>> changes;
  for (u32 i = 1; i <= 1000; ++i) {
    const LogWindowChange change = advanceLogWindow(counter);
    if (change != LogWindowChange::none) changes.emplace_back(i, change);
  }
  const std::vector<std::pair<u32, LogWindowChange>> expected = {{50, LogWindowChange::closed},
                                                                  {500, LogWindowChange::opened},
                                                                  {550, LogWindowChange::closed},
                                                                  {1000, LogWindowChange::opened}};
  EXPECT_EQ(changes, expected);

}

}  // namespace
