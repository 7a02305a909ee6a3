// The message loop and incidents.
// peer: a mutex and condition-variable queue of heap task objects (a
// virtual run(), like the loop's messages), the usual hand-made cross-thread
// queue, on the same workloads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orv_incident.h"
#include "orv_message_loop.h"

namespace {

constexpr int kMessagesPerProducer = 20000;

// Producers post from their own threads; the loop thread runs every message.
void BM_LoopCrossThreadPosts(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  orv::message_loop loop;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    auto context = orv::message_loop::multi_thread_context();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessagesPerProducer; ++i) {
          context->post(orv::make_fun_message(ORV_HERE, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        }
      });
    }
    const int total = producers * kMessagesPerProducer;
    while (ran.load(std::memory_order_relaxed) < total) orv::message_loop::wait_and_dispatch_one(100);
    for (std::thread& t : threads) t.join();
    if (ran.load() != total) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * producers * kMessagesPerProducer);
}
BENCHMARK(BM_LoopCrossThreadPosts)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

struct task {
  virtual ~task() = default;
  virtual void run() = 0;
};
template <class F>
struct function_task final : task {
  explicit function_task(F f) : function(f) {}
  void run() override { function(); }
  F function;
};
template <class F>
std::unique_ptr<task> make_task(F f) {
  return std::unique_ptr<task>(new function_task<F>(f));
}

// The peer queue: tasks posted from any thread, run by one consumer.
class mutex_queue {
 public:
  void post(std::unique_ptr<task> posted) {
    {
      std::lock_guard<std::mutex> held(lock_);
      queue_.push_back(std::move(posted));
    }
    ready_.notify_one();
  }
  // Waits for the next task and runs it.
  void run_next() {
    std::unique_ptr<task> next;
    {
      std::unique_lock<std::mutex> held(lock_);
      ready_.wait(held, [&] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->run();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<task>> queue_;
};

void BM_MutexQueueCrossThreadPosts(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    mutex_queue queue;
    int ran = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessagesPerProducer; ++i) queue.post(make_task([&ran] { ++ran; }));
      });
    }
    const int total = producers * kMessagesPerProducer;
    while (ran < total) queue.run_next();
    for (std::thread& t : threads) t.join();
    if (ran != total) state.SkipWithError("lost tasks");
  }
  state.SetItemsProcessed(state.iterations() * producers * kMessagesPerProducer);
}
BENCHMARK(BM_MutexQueueCrossThreadPosts)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// Post on the loop thread and run.
void BM_LoopPostAndDispatch(benchmark::State& state) {
  orv::message_loop loop;
  int ran = 0;
  for (auto _ : state) {
    orv::message_loop::post(orv::make_fun_message(ORV_HERE, [&ran] { ++ran; }));
    orv::message_loop::dispatch_one();
  }
  if (ran != static_cast<int>(state.iterations())) state.SkipWithError("lost messages");
}
BENCHMARK(BM_LoopPostAndDispatch);

// The peer of the above: one heap task through the mutex and condition
// variable queue, posted and run on the same thread.
void BM_MutexQueuePostAndRun(benchmark::State& state) {
  mutex_queue queue;
  int ran = 0;
  for (auto _ : state) {
    queue.post(make_task([&ran] { ++ran; }));
    queue.run_next();
  }
  if (ran != static_cast<int>(state.iterations())) state.SkipWithError("lost tasks");
}
BENCHMARK(BM_MutexQueuePostAndRun);

// A timer armed and cancelled before it fires (a transaction time-out that
// is not needed).
void BM_LoopTimerPostAndCancel(benchmark::State& state) {
  orv::message_loop loop;
  for (auto _ : state) {
    const orv::u32 id =
        orv::message_loop::post(orv::make_fun_message(ORV_HERE, [] {}), 32000, orv::message::kind_delayed);
    if (orv::message_loop::cancel(id) != 1) state.SkipWithError("not cancelled");
  }
}
BENCHMARK(BM_LoopTimerPostAndCancel);

// A report nobody wants: one lock, no allocation, nothing formatted.
void BM_IncidentUnrecordedReport(benchmark::State& state) {
  orv::message_loop loop;
  orv::incident::consumer* keeper = nullptr;
  struct ignoring : orv::incident::consumer {
    ignoring()
        : consumer("ignoring",
                   orv::make_shared<orv::incident::filter>(
                       [](const orv::incident::filter_input&) -> orv::incident::filter_result { return 0; })) {}
    void consume(const orv::shared_ptr<orv::incident::entry>&) override {}
  } consumer_without_interest;
  keeper = &consumer_without_interest;
  int filled = 0;
  for (auto _ : state) {
    if (auto log = orv::incident::debug(ORV_HERE)) {
      log.append_message("never");
      ++filled;
    }
  }
  if (filled != 0 || keeper == nullptr) state.SkipWithError("recorded");
}
BENCHMARK(BM_IncidentUnrecordedReport);

}  // namespace
