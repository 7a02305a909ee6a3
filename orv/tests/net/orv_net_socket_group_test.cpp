/*
 * Exercises the network threads that serve sockets by group: sockets opened under one group name
 * share one thread, which watches them, calls their owners back and closes them. The tests act as
 * the owner on the test thread and use a plain system socket as the peer. post_flags_changed()
 * serves as a round trip, because the callback it causes shows that the network thread has handled
 * the request. Background objects are built and destroyed on that same thread, and its timers
 * follow the injected manual clock.
 */
#include "orv_net_socket_group.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "orv_exception.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_test_support.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network::low_latency {
namespace {

using testing::fake_owner;
using testing::kPatience;
using testing::manual_clock;

// Port 0 lets the system pick a free port; port_of() reads back which one it was.
const optional<address> kLoopback(address::parse("127.0.0.1", 0));

u16 port_of(datagram_socket& socket) {
  // The socket must be bound, since the local endpoint is dereferenced without a check.
  return socket.endpoints().local->port;
}

// A plain system socket on 127.0.0.1, the test's side of the wire.
class plain_udp {
 public:
  plain_udp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~plain_udp() { ::close(fd_); }
  bool bind_to(u16 port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fails while another socket holds the port, which is how the tests find out whether a socket
    // has really been closed.
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  void send_to(u16 port, const char* text) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_GT(::sendto(fd_, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }

 private:
  int fd_;
};

class SocketGroupTest : public ::testing::Test {
 protected:
  datagram_socket open(const char* group = "g") {
    datagram_socket made = communicator_.listen_datagram(kLoopback, datagram_options{}, group);
    EXPECT_FALSE(made.is_null());
    return made;
  }

  message_loop loop_;
  testing_support::incident_log log_;
  manual_clock clock_;
  // Declared last and so destroyed first, while the clock, the log and the loop that its threads
  // may still use are alive.
  platform::communicator communicator_{&clock_};
};

TEST_F(SocketGroupTest, OneThreadServesTwoHundredSockets) {
  constexpr int kSockets = 200;
  fake_owner owner;
  std::vector<datagram_socket> sockets;
  plain_udp sender;
  for (int i = 0; i < kSockets; ++i) {
    sockets.push_back(open());
    sockets.back().flags(owner.callback());
  }
  for (datagram_socket& socket : sockets) sender.send_to(port_of(socket), "x");
  ASSERT_TRUE(owner.wait_for_calls(kSockets));
  // All the callbacks came from one thread, and the next check shows that it is not the test's
  // own.
  EXPECT_EQ(owner.threads().size(), 1u);
  EXPECT_EQ(owner.threads().count(::gettid()), 0u);
  for (datagram_socket& socket : sockets) {
    u8 buffer[8];
    EXPECT_EQ(socket.read(buffer).count, 1u);
  }
}

TEST_F(SocketGroupTest, UnwatchedSocketIsClosedByItsOwnerAtOnce) {
  datagram_socket socket = open();
  const u16 port = port_of(socket);
  // Assigning an empty socket destroys the one held before. No callback was installed, so the
  // close has to be finished when this line returns, and the bind below is tried only once.
  socket = datagram_socket();
  plain_udp taker;
  EXPECT_TRUE(taker.bind_to(port));  // no network thread involved
}

TEST_F(SocketGroupTest, WatchedSocketIsClosedByItsThreadAfterTwoPasses) {
  fake_owner owner;
  datagram_socket socket = open();
  const u16 port = port_of(socket);
  socket.flags(owner.callback());
  socket.post_flags_changed();  // one round trip: the thread has registered it
  ASSERT_TRUE(owner.wait_for_calls(1));
  socket = datagram_socket();
  plain_udp taker;
  // Here the network thread does the closing at some later time, so the bind is repeated until the
  // port is free.
  EXPECT_TRUE(testing::eventually([&] { return taker.bind_to(port); }));
  const auto closed = testing::wait_for_incident(log_, "\nClosed some sockets.");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*closed[0], "Closed Socket Count"), "1");
  EXPECT_EQ(testing_support::incident_log::attribute(*closed[0], "Active Socket Count"), "0");
  // The one call is the answer to post_flags_changed(); destroying the socket adds none.
  EXPECT_EQ(owner.calls(), 1);
}

TEST_F(SocketGroupTest, DestroyingASocketWaitsForItsRunningCallback) {
  datagram_socket socket = open();
  // What the callback uses; the owner frees it right after the socket.
  auto used = std::make_unique<std::atomic<int>>(0);
  std::atomic<int>* state = used.get();
  fake_owner owner;
  std::atomic<bool> entered{false};
  std::atomic<bool> destroying{false};
  // The two flags form a handshake: entered tells the test that the callback is running, and
  // destroying holds the callback until the test is about to drop the socket.
  owner.on_call = [&] {
    entered = true;
    while (!destroying) std::this_thread::yield();
    // Linger while the owner destroys the socket, then touch the owner's
    // state: ASan reports it freed unless the destruction waited.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    state->store(1);
  };
  socket.flags(owner.callback());
  socket.post_flags_changed();
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  destroying = true;
  socket = datagram_socket();
  // Reads 1 only if the assignment above did not return before the callback had stored its result.
  EXPECT_EQ(used->load(), 1);
  used.reset();
}

TEST_F(SocketGroupTest, RequestedConditionThatHoldsIsCalledBackAtOnce) {
  fake_owner owner;
  datagram_socket socket = open();
  // The mask keeps the bits up to error (0x40), so higher bits cannot disturb the comparison.
  EXPECT_EQ(socket.flags(owner.callback()) & 0x7F, socket_flag::read_would_block);
  // Writable already: the thread looks without waiting and calls back.
  socket.request_flags(socket_flag::write_would_block);
  ASSERT_TRUE(owner.wait_for_calls(1));
  // The thread clears the flag when the condition holds, so the owner finds it gone after the
  // callback.
  EXPECT_EQ(socket.flags() & socket_flag::write_would_block, 0u);
  // Nothing to read: the call waits for a datagram.
  socket.request_flags(socket_flag::read_would_block);
  // Forces a call although nothing can be read. The flag is still set afterwards, so this second
  // call came from the post and not from the read request.
  socket.post_flags_changed();
  ASSERT_TRUE(owner.wait_for_calls(2));
  EXPECT_NE(socket.flags() & socket_flag::read_would_block, 0u);
  plain_udp sender;
  sender.send_to(port_of(socket), "x");
  // The third call is caused by the datagram, which also clears the flag.
  ASSERT_TRUE(owner.wait_for_calls(3));
  EXPECT_EQ(socket.flags() & socket_flag::read_would_block, 0u);
}

TEST_F(SocketGroupTest, FailureIsNotifiedOnceAndTheFirstErrorsStay) {
  fake_owner owner;
  datagram_socket socket = open();
  socket.flags(owner.callback());
  error_stack first;
  first.add(socket_error::domain(), socket_error::connection_reset, ORV_HERE, "first");
  socket.fail(std::move(first));
  ASSERT_TRUE(owner.wait_for_calls(1));
  error_stack second;
  second.add(socket_error::domain(), socket_error::host_unreachable, ORV_HERE, "second");
  socket.fail(std::move(second));
  socket.post_flags_changed();  // orders the check: one more call, for this request only
  ASSERT_TRUE(owner.wait_for_calls(2));
  error_stack kept;
  socket.errors(kept);
  // The second failure was dropped whole; the stack still holds only the first one's entry.
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept[0].code, socket_error::connection_reset);
  EXPECT_NE(socket.flags() & socket_flag::error, 0u);
  socket.post_flags_changed();
  ASSERT_TRUE(owner.wait_for_calls(3));
  // One call for the first failure and one for each of the two posts make 3. A call for the second
  // failure would have made it 4, and the last round trip gives such a call time to arrive.
  EXPECT_EQ(owner.calls(), 3);
}

TEST_F(SocketGroupTest, IdleGroupStopsWhenAnotherGroupIsLookedUp) {
  datagram_socket first = open("a");
  first = datagram_socket();
  // Losing its last socket does not stop the group yet; it still counts until another group is
  // looked up.
  EXPECT_EQ(communicator_.group_count(), 1);
  datagram_socket second = open("b");
  // The count is 1 again because looking up "b" stopped the idle "a" and started "b": two starts
  // and one stop in the log.
  EXPECT_EQ(communicator_.group_count(), 1);
  log_.deliver();
  EXPECT_EQ(log_.with_message("\nStarting thread.").size(), 2u);
  EXPECT_EQ(log_.with_message("\nStopping thread.").size(), 1u);
  EXPECT_EQ(log_.with_message("\nThread stopped.").size(), 1u);
  // A group with an open socket is not idle.
  datagram_socket third = open("c");
  // "b" survives the lookup of "c" because the socket in second is still open.
  EXPECT_EQ(communicator_.group_count(), 2);
}

TEST_F(SocketGroupTest, EndingThreadFailsItsSocketsWithOneLastCallback) {
  fake_owner owner;
  datagram_socket socket = open();
  std::atomic<bool> called_with_error{false};
  owner.on_call = [&] {
    if ((socket.flags() & socket_flag::error) != 0) called_with_error = true;
  };
  socket.flags(owner.callback());
  socket.post_flags_changed();
  ASSERT_TRUE(owner.wait_for_calls(1));
  clock_.set(-1);  // time going backwards is unrecoverable
  // Makes the thread turn and read the clock, which now lies before the last time it saw.
  socket.post_flags_changed();
  ASSERT_TRUE(testing::eventually([&] { return called_with_error.load(); }));
  error_stack errors;
  socket.errors(errors);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].domain, &socket_error::domain());
  EXPECT_EQ(errors[0].code, socket_error::general);
  const auto ended = testing::wait_for_incident(log_, "\nExiting thread because of unrecoverable error condition.");
  ASSERT_EQ(ended.size(), 1u);
  // The reason carries the dispatcher's failed condition on the clock, which ties the end of the
  // thread to the time set above.
  EXPECT_NE(testing_support::incident_log::attribute(*ended[0], "Reason").find("current_monotonic_time"),
            std::string::npos);
  // Locals are destroyed in reverse order, so without this line the socket would outlive
  // called_with_error, which its callback writes to.
  socket = datagram_socket();
}

// Records where and when the group builds and destroys it.
class recording_object final : public background_object::holder {
 public:
  std::function<void(const shared_ptr<message::dispatcher>&)> on_construct;

  // Counts as constructed once on_construct is over, also when it throws.
  void construct(const shared_ptr<message::dispatcher>& dispatcher) override {
    struct mark_when_done {
      recording_object& object;
      const shared_ptr<message::dispatcher>& dispatcher;
      // A destructor does the marking, so it happens on a normal return and on an exception alike,
      // and wait_constructed() cannot miss a failed construction.
      ~mark_when_done() {
        std::lock_guard<std::mutex> held(object.lock_);
        object.constructed_on_ = ::gettid();
        object.dispatcher_ = dispatcher;
        object.changed_.notify_all();
      }
    } mark{*this, dispatcher};
    // Runs without lock_ held, so the function may call back into this object or build another
    // one.
    if (on_construct) on_construct(dispatcher);
  }
  void destroy() override {
    std::lock_guard<std::mutex> held(lock_);
    destroyed_on_ = ::gettid();
    // Gives up the reference to the dispatcher on the network thread, together with the object's
    // end.
    dispatcher_.reset();
    changed_.notify_all();
  }

  // Returns 0 if the object was not built within kPatience, so callers compare the result with 0.
  pid_t wait_constructed() { return wait_for(constructed_on_); }
  pid_t wait_destroyed() { return wait_for(destroyed_on_); }
  pid_t constructed_on() {
    std::lock_guard<std::mutex> held(lock_);
    return constructed_on_;
  }

 private:
  // Takes the field by reference so that it is read again under the lock after each wake-up; a
  // copy would stay 0.
  pid_t wait_for(pid_t& field) {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait_for(held, kPatience, [&] { return field != 0; });
    return field;
  }

  // Guards the fields below, which the network thread writes and the test thread reads.
  std::mutex lock_;
  std::condition_variable changed_;
  pid_t constructed_on_ = 0;
  pid_t destroyed_on_ = 0;
  shared_ptr<message::dispatcher> dispatcher_;
};

TEST_F(SocketGroupTest, BackgroundObjectsLiveOnTheNetworkThread) {
  recording_object outer;
  recording_object inner;
  outer.on_construct = [&](const shared_ptr<message::dispatcher>&) {
    // On the network thread the object is built before the call returns.
    communicator_.construct_object(inner, "g");
    // Uses the getter that does not wait: a construction that was merely queued would still show 0
    // here.
    EXPECT_EQ(inner.constructed_on(), ::gettid());
  };
  communicator_.construct_object(outer, "g");
  // Called from the test thread, construct_object() does not promise a finished object, so the
  // test waits for it.
  const pid_t network_thread = outer.wait_constructed();
  ASSERT_NE(network_thread, 0);
  EXPECT_NE(network_thread, ::gettid());
  EXPECT_EQ(inner.wait_constructed(), network_thread);
  // Requested from the test thread but carried out on the network thread. Both waits below also
  // keep the two local objects alive until that is done.
  outer.request_destruction(outer);
  inner.request_destruction(inner);
  EXPECT_EQ(outer.wait_destroyed(), network_thread);
  EXPECT_EQ(inner.wait_destroyed(), network_thread);
}

TEST_F(SocketGroupTest, ThrowingBackgroundObjectIsReportedAndTheThreadGoesOn) {
  recording_object broken;
  broken.on_construct = [](const shared_ptr<message::dispatcher>&) {
    throw_general_exception("cannot build", ORV_HERE);
  };
  communicator_.construct_object(broken, "g");
  ASSERT_NE(broken.wait_constructed(), 0);
  fake_owner owner;
  datagram_socket socket = open();
  socket.flags(owner.callback());
  socket.post_flags_changed();
  // A socket of the same group still gets its callback, so the exception did not end the thread.
  EXPECT_TRUE(owner.wait_for_calls(1));
  broken.request_destruction(broken);
  // destroy() is called even though construct() threw. Waiting for it keeps the local object alive
  // until the thread is done with it.
  broken.wait_destroyed();
  const auto reports = testing::wait_for_incident(log_, "\nIgnoring unhandled exception.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(testing_support::incident_log::attribute(*reports[0], "What").find("cannot build"), std::string::npos);
}

TEST_F(SocketGroupTest, ThrowingCallbackIsReportedAndTheSocketStaysWatched) {
  fake_owner owner;
  datagram_socket socket = open();
  std::atomic<int> thrown{0};
  owner.on_call = [&] {
    // fetch_add() returns the old value, so only the first call throws.
    if (thrown.fetch_add(1) == 0) throw_general_exception("owner broke", ORV_HERE);
  };
  socket.flags(owner.callback());
  socket.post_flags_changed();
  const auto reports = testing::wait_for_incident(log_, "\nIgnoring unhandled exception.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(testing_support::incident_log::attribute(*reports[0], "What").find("owner broke"), std::string::npos);
  socket.post_flags_changed();
  EXPECT_TRUE(owner.wait_for_calls(1));
  // The second post reached the callback again, so the exception did not take the socket off the
  // watch.
  EXPECT_EQ(thrown.load(), 2);
}

TEST_F(SocketGroupTest, NetworkThreadTimersRunOnTheInjectedClock) {
  std::mutex lock;
  std::condition_variable fired;
  int ticks = 0;
  shared_ptr<message::dispatcher> dispatcher;
  recording_object timers;
  timers.on_construct = [&](const shared_ptr<message::dispatcher>& on_thread) {
    // Written on the network thread and read by the test only after wait_constructed(), whose lock
    // puts the two in order.
    dispatcher = on_thread;
    on_thread->post(make_fun_message(ORV_HERE,
                                     [&] {
                                       std::lock_guard<std::mutex> held(lock);
                                       ++ticks;
                                       fired.notify_all();
                                     }),
                    20, message::kind_repeating, nullptr, nullptr);
  };
  communicator_.construct_object(timers, "g");
  ASSERT_NE(timers.wait_constructed(), 0);
  const shared_ptr<message::dispatcher::multi_thread_context> context = dispatcher->get_multi_thread_context();
  for (int period = 1; period <= 3; ++period) {
    clock_.advance(20);
    context->post(make_fun_message(ORV_HERE, [] {}));  // wakes the thread to look at its timers
    std::unique_lock<std::mutex> held(lock);
    // Each tick is awaited before the clock moves again, so the periods cannot merge into one.
    ASSERT_TRUE(fired.wait_for(held, kPatience, [&] { return ticks >= period; }));
  }
  // One millisecond short of the next interval: the clock has moved 60 + 19 = 79 ms, and a fourth
  // tick needs 80.
  clock_.advance(19);
  context->post(make_fun_message(ORV_HERE, [] {}));
  timers.request_destruction(timers);
  timers.wait_destroyed();
  std::lock_guard<std::mutex> held(lock);
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace orv::network::low_latency
