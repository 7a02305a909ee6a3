#include "orv_net_buffered_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_net_test_support.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing::bytes_of;
using testing_support::std_text;

// The wrapped socket: takes at most `room` bytes per write, records what it
// got and keeps the one-shot can-write request for the test to fire.
class fake_socket final : public socket {
 public:
  static constexpr i32 kTag = 7;

  u32 current_state = socket_state_connected;
  i32 room = 1 << 30;
  std::string written;
  int finish_calls = 0;
  callback<void(int)> can_write;
  int can_write_requests = 0;

  create_result::type create(callback<void(int)>, i32) override { return create_result::success; }
  void set_connect_parameters(const address&) override {}
  void connect(const address&) override {}
  void finish_write() override {
    ++finish_calls;
    current_state = socket_state_disconnected;
  }
  void notify_can_write(callback<void(int)> ready) override {
    ++can_write_requests;
    can_write = std::move(ready);
  }
  i32 write(array_const_ref<u8> bytes) override {
    const i32 taken = bytes.size() < room ? bytes.size() : room;
    written.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(taken));
    room -= taken;
    return taken;
  }
  void notify_can_read(callback<void(int)>) override {}
  i32 read(array_ref<u8>) override { return 0; }
  shared_ptr<message::dispatcher> dispatcher() override { return {}; }
  u32 state() override { return current_state; }
  void errors(error_stack& out) override { out.add(socket_error::domain(), socket_error::connection_reset, ORV_HERE); }
  i32 flags() override { return kTag; }
  bool get_local_host(address&) override { return false; }
  void set_traffic_callback(callback<void(int, int)>) override {}

  // The wrapped socket found room for `bytes` more.
  void make_room(i32 bytes) {
    room = bytes;
    if (can_write.empty()) return;
    callback<void(int)> ready = std::move(can_write);
    can_write = nullptr;
    ready(kTag);
  }
};

class BufferedSocketTest : public ::testing::Test {
 protected:
  BufferedSocketTest() {
    auto_ptr<fake_socket> made = make_auto<fake_socket>();
    inner_ = made.get();
    buffered_ = make_auto<buffered_socket>(auto_ptr<socket>(std::move(made)));
  }

  // Tags of the can-write notifications delivered so far.
  callback<void(int)> record_can_write(int mark) {
    return [this, mark](int tag) { delivered_.push_back(mark * 100 + tag); };
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  fake_socket* inner_ = nullptr;
  auto_ptr<buffered_socket> buffered_;
  std::vector<int> delivered_;
};

TEST_F(BufferedSocketTest, ConnectedSocketTakesEverythingAndPassesItOnAsRoomComes) {
  inner_->room = 3;
  EXPECT_EQ(buffered_->write(bytes_of("INVITE")), 6);
  EXPECT_EQ(inner_->written, "INV");
  EXPECT_EQ(inner_->can_write_requests, 1);
  EXPECT_EQ(buffered_->write(bytes_of(" sip")), 4);
  inner_->make_room(100);
  EXPECT_EQ(inner_->written, "INVITE sip");
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
  // Nothing waits, so nothing more is asked for.
  EXPECT_EQ(inner_->can_write_requests, 1);
}

TEST_F(BufferedSocketTest, TakesNothingUnlessConnectedOrGivenBytes) {
  for (const u32 state : {socket_state_not_connected, socket_state_connecting, socket_state_error}) {
    SCOPED_TRACE(state);
    inner_->current_state = state;
    EXPECT_EQ(buffered_->write(bytes_of("x")), 0);
    buffered_->notify_can_write(record_can_write(1));
  }
  inner_->current_state = socket_state_connected;
  EXPECT_EQ(buffered_->write(bytes_of("")), 0);
  clock_.run_for(0);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
}

TEST_F(BufferedSocketTest, ReturnsStorageOnlyAfterALargeBurst) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of(std::string(1000, 'a'))), 1000);
  inner_->make_room(1 << 20);
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
  EXPECT_GT(buffered_->buffer_capacity(), 0);  // kept for reuse
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of(std::string(5000, 'b'))), 5000);
  inner_->make_room(1 << 20);
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
  EXPECT_EQ(buffered_->buffer_capacity(), 0);
  EXPECT_EQ(inner_->written.size(), 6000u);
}

TEST_F(BufferedSocketTest, EveryCanWriteRequestIsDeliveredOnTheNextTurnInOrder) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of("still buffered")), 14);
  buffered_->notify_can_write(record_can_write(1));
  buffered_->notify_can_write(record_can_write(2));
  EXPECT_TRUE(delivered_.empty());
  clock_.run_for(0);
  EXPECT_EQ(delivered_, (std::vector<int>{100 + fake_socket::kTag, 200 + fake_socket::kTag}));
}

// A peer that stops reading must not make the buffer grow without bound.
TEST_F(BufferedSocketTest, BufferStopsTakingAtItsLimitUntilRoomComesBack) {
  inner_->room = 0;
  const std::string chunk(1024 * 1024, 'c');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buffered_->write(bytes_of(chunk)), static_cast<i32>(chunk.size()));
  EXPECT_EQ(buffered_->buffered_bytes(), buffered_socket::kLimitBytes);
  EXPECT_EQ(buffered_->write(bytes_of("more")), 0);
  // The owner that was refused waits until half drained, without being
  // called in vain.
  buffered_->notify_can_write(record_can_write(1));
  clock_.run_for(0);
  EXPECT_TRUE(delivered_.empty());
  inner_->make_room(10);
  clock_.run_for(0);
  EXPECT_TRUE(delivered_.empty());
  // Part of a write fits.
  EXPECT_EQ(buffered_->write(bytes_of(std::string(20, 'd'))), 10);
  EXPECT_EQ(buffered_->buffered_bytes(), buffered_socket::kLimitBytes);
  inner_->make_room(buffered_socket::kLimitBytes - buffered_socket::kResumeBytes);
  clock_.run_for(0);
  EXPECT_EQ(delivered_, (std::vector<int>{100 + fake_socket::kTag}));
  EXPECT_EQ(buffered_->buffered_bytes(), buffered_socket::kResumeBytes);
}

// An orderly close sends what is buffered before shutting down.
TEST_F(BufferedSocketTest, FinishWriteDrainsTheBufferFirst) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of("BYE sip:bob SIP/2.0")), 19);
  buffered_->notify_can_write(record_can_write(1));
  buffered_->finish_write();
  EXPECT_EQ(inner_->finish_calls, 0);
  EXPECT_EQ(buffered_->state(), socket_state_disconnecting);
  EXPECT_EQ(buffered_->write(bytes_of("late")), 0);
  inner_->make_room(10);
  EXPECT_EQ(inner_->finish_calls, 0);
  inner_->make_room(100);
  EXPECT_EQ(inner_->written, "BYE sip:bob SIP/2.0");
  EXPECT_EQ(inner_->finish_calls, 1);
  EXPECT_EQ(buffered_->state(), socket_state_disconnected);
  // The request made before the close is dropped.
  clock_.run_for(0);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(BufferedSocketTest, StalledDrainIsGivenUpAfterItsLimit) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of("never read")), 10);
  buffered_->finish_write();
  clock_.run_for(buffered_socket::kDrainLimitMs - 1);
  EXPECT_EQ(inner_->finish_calls, 0);
  clock_.run_for(1);
  EXPECT_EQ(inner_->finish_calls, 1);
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
  inner_->make_room(100);
  EXPECT_EQ(inner_->written, "");
}

// A slow peer that keeps taking bytes is not cut off: each byte passed on
// restarts the limit; only a stall as long as the limit ends the drain.
TEST_F(BufferedSocketTest, SlowDrainGoesOnPastTheLimitWhileItMoves) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of("slow but moving, then stuck")), 27);
  buffered_->finish_write();
  for (int round = 0; round < 3; ++round) {
    clock_.run_for(buffered_socket::kDrainLimitMs - 1);
    inner_->make_room(5);
  }
  EXPECT_EQ(inner_->finish_calls, 0);
  EXPECT_EQ(buffered_->state(), socket_state_disconnecting);
  clock_.run_for(buffered_socket::kDrainLimitMs);
  EXPECT_EQ(inner_->finish_calls, 1);
  EXPECT_EQ(inner_->written, "slow but moving");
}

TEST_F(BufferedSocketTest, AbortDropsTheBufferAndShutsDownAtOnce) {
  inner_->room = 0;
  EXPECT_EQ(buffered_->write(bytes_of("dropped")), 7);
  buffered_->abort();
  EXPECT_EQ(inner_->finish_calls, 1);
  EXPECT_EQ(buffered_->buffered_bytes(), 0);
  clock_.run_for(buffered_socket::kDrainLimitMs);
  EXPECT_EQ(inner_->finish_calls, 1);
}

TEST_F(BufferedSocketTest, ErrorsAndStateAreTheWrappedSockets) {
  error_stack errors;
  buffered_->errors(errors);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].code, socket_error::connection_reset);
  EXPECT_EQ(buffered_->flags(), fake_socket::kTag);
  inner_->current_state = socket_state_error;
  EXPECT_EQ(buffered_->state(), socket_state_error);
}

}  // namespace
}  // namespace orv::network
