// The queue between media threads and the logic thread: wake-ups only when
// armed, one per armed period, order kept through growth, the 256-item
// bound with its drop count, the drain, and a wake-up after the reader died.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Rtp_ThreadSafeSharedQueue.h"
#include "orv_message_loop.h"

namespace {

using IntQueue = Rtp::Private::ThreadSafeSharedQueue<int>;
using Rtp::Private::FunctionMessage;
using Rtp::Private::QueueRing;

struct QueueConsumer {
  IntQueue::Reader reader;
  QueueRing<int> working;
  std::vector<int> seen;
  int runs = 0;

  void listen() {
    reader.setListener(orv::make_auto<FunctionMessage>([this] {
      ++runs;
      reader.take(working);
      while (!working.empty()) {
        seen.push_back(working.front());
        working.pop();
      }
    }));
  }
};

void queueRunLoop() {
  while (orv::message_loop::dispatch_one()) {
  }
}

TEST(ThreadSafeSharedQueue, WakesOnlyWhenArmedAndOncePerBurst) {
  orv::message_loop loop;
  QueueConsumer consumer;
  IntQueue::Sink sink = consumer.reader.makeSink();
  sink.privateWrite(1);  // disarmed at creation: no wake-up
  queueRunLoop();
  EXPECT_EQ(consumer.runs, 0);
  consumer.listen();  // items wait: the consumer is posted at once
  queueRunLoop();
  EXPECT_EQ(consumer.runs, 1);
  EXPECT_EQ(consumer.seen, std::vector<int>({1}));

  consumer.listen();  // empty: armed
  std::thread writer([&sink] {
    for (int i = 2; i <= 50; ++i) sink.privateWrite(i);
  });
  writer.join();
  queueRunLoop();
  EXPECT_EQ(consumer.runs, 2);  // one wake-up for the whole burst
  ASSERT_EQ(consumer.seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(consumer.seen[static_cast<std::size_t>(i)], i + 1);
}

// A ring filled, half consumed and refilled past its size keeps the order
// of all items when it grows in the middle of its storage.
TEST(ThreadSafeSharedQueue, GrowthKeepsOrder) {
  QueueRing<int> ring;
  for (int i = 0; i < 4; ++i) ring.push(int(i));
  ring.pop();
  ring.pop();
  for (int i = 4; i < 9; ++i) ring.push(int(i));
  std::vector<int> out;
  while (!ring.empty()) {
    out.push_back(ring.front());
    ring.pop();
  }
  EXPECT_EQ(out, std::vector<int>({2, 3, 4, 5, 6, 7, 8}));
}

TEST(ThreadSafeSharedQueue, BoundDropsAndCountsAndDrainEmpties) {
  orv::message_loop loop;
  QueueConsumer consumer;
  IntQueue::Sink sink = consumer.reader.makeSink();
  for (int i = 0; i < 300; ++i) sink.privateWrite(i);
  EXPECT_EQ(consumer.reader.dropped(), 44u);
  consumer.listen();
  queueRunLoop();
  ASSERT_EQ(consumer.seen.size(), 256u);
  EXPECT_EQ(consumer.seen.back(), 255);  // the newest are dropped, not the oldest

  consumer.seen.clear();
  for (int i = 0; i < 10; ++i) sink.privateWrite(i);  // armed: a wake-up is queued
  consumer.reader.drain();
  queueRunLoop();
  EXPECT_TRUE(consumer.seen.empty());
  sink.privateWrite(7);  // room again after the drain
  consumer.listen();
  queueRunLoop();
  EXPECT_EQ(consumer.seen, std::vector<int>({7}));
}

TEST(ThreadSafeSharedQueue, WakeUpAfterTheReaderDiedDoesNothing) {
  orv::message_loop loop;
  auto consumer = std::make_unique<QueueConsumer>();
  IntQueue::Sink sink = consumer->reader.makeSink();
  consumer->listen();
  sink.privateWrite(1);  // posts the wake-up
  consumer.reset();
  queueRunLoop();  // must not touch the dead reader
  sink.privateWrite(2);  // the writer outlives the reader
  SUCCEED();
}

}  // namespace
