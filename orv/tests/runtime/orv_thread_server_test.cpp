#include "orv_thread_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "orv_message_loop.h"

namespace orv {
namespace {

// What the tests observe, shared with the worker on its thread.
struct server_log {
  std::atomic<int> processed{0};
  std::atomic<int> workers_made{0};
  std::atomic<int> workers_ended{0};
  std::atomic<int> responses_destroyed{0};
  std::atomic<u32> worker_thread{0};
  std::atomic<bool> saw_cancel{false};
  // When set, the worker waits on it before each request.
  thread::semaphore* gate = nullptr;
  // Released when the worker takes a request, and after it processed it.
  thread::semaphore taken_signal{0};
  thread::semaphore processed_signal{0};
};

struct response {
  server_log* log = nullptr;
  std::string text;
  u32 thread_id = 0;

  response() = default;
  response(const response&) = delete;
  ~response() {
    if (log != nullptr) ++log->responses_destroyed;
  }
};

using echo_server = thread::server<std::string, response>;

class echo_worker final : public echo_server::worker_base {
 public:
  explicit echo_worker(server_log* log) : log_(log) {
    ++log_->workers_made;
    log_->worker_thread = thread::current_id();
  }
  ~echo_worker() override { ++log_->workers_ended; }

  void process(echo_server::job& work) override {
    log_->taken_signal.release();
    if (log_->gate != nullptr) log_->gate->wait();
    if (work.request() == "watch cancel") {
      while (!work.is_cancelled()) {
      }
      log_->saw_cancel = true;
    }
    work.response().log = log_;
    work.response().text = "echo " + work.request();
    work.response().thread_id = thread::current_id();
    ++log_->processed;
    log_->processed_signal.release();
  }

 private:
  server_log* log_;
};

class ThreadServer : public testing::Test {
 protected:
  echo_server::worker_factory factory() {
    server_log* log = &log_;
    return [log]() -> auto_ptr<echo_server::worker_base> {
      return auto_ptr<echo_server::worker_base>(new echo_worker(log));
    };
  }
  bool run_until(const callback<bool()>& done) { return message_loop::run_until(done, 5000); }

  message_loop loop_;
  server_log log_;
};

TEST_F(ThreadServer, AnswersOnTheOwnersLoopInPostingOrder) {
  std::vector<std::string> answers;
  std::vector<u32> answered_on;
  std::vector<u32> processed_on;
  {
    echo_server server(factory());
    std::vector<auto_ptr<handle>> pending;
    for (const char* text : {"a", "b", "c"}) {
      pending.push_back(server.post(text, [&](std::string& request, response& answer) {
        answers.push_back(request + "=" + answer.text);
        answered_on.push_back(thread::current_id());
        processed_on.push_back(answer.thread_id);
      }));
    }
    EXPECT_TRUE(run_until([&] { return answers.size() == 3; }));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"a=echo a", "b=echo b", "c=echo c"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answered_on[i], thread::current_id());
    EXPECT_EQ(processed_on[i], log_.worker_thread.load());
  }
  EXPECT_NE(log_.worker_thread.load(), thread::current_id());
  // Stopping ended the worker on its own thread, and the server's
  // destruction waited for that.
  EXPECT_EQ(log_.workers_made.load(), 1);
  EXPECT_EQ(log_.workers_ended.load(), 1);
}

TEST_F(ThreadServer, RequestCancelledBeforeTheWorkerTookItIsNeverProcessed) {
  thread::semaphore gate(0);
  log_.gate = &gate;
  int completions = 0;
  echo_server server(factory());
  auto_ptr<handle> first = server.post("first", [&](std::string&, response&) { ++completions; });
  auto_ptr<handle> second = server.post("second", [&](std::string&, response&) { ++completions; });
  second.reset();  // the worker is held at the gate with the first request
  gate.release();
  gate.release();
  log_.processed_signal.wait();
  EXPECT_TRUE(run_until([&] { return completions == 1; }));
  message_loop::pump_for(20);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log_.processed.load(), 1);
}

TEST_F(ThreadServer, ResponseOfACancelledRequestIsDestroyedUndelivered) {
  int completions = 0;
  {
    echo_server server(factory());
    auto_ptr<handle> pending = server.post("x", [&](std::string&, response&) { ++completions; });
    log_.processed_signal.wait();  // processed; its delivery waits for the loop
    pending.reset();
    message_loop::pump_for(20);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(log_.responses_destroyed.load(), 1);
  }
  EXPECT_EQ(log_.processed.load(), 1);
}

// The worker sees the cancellation of the request it is working on.
TEST_F(ThreadServer, WorkerSeesItsRequestCancelled) {
  echo_server server(factory());
  auto_ptr<handle> pending = server.post("watch cancel", [](std::string&, response&) {});
  log_.taken_signal.wait();
  pending.reset();
  log_.processed_signal.wait();
  EXPECT_TRUE(log_.saw_cancel.load());
}

// Request handles hold the server: it answers after its owner let go, and
// a completion may destroy the last holder (its own handle) while it runs.
TEST_F(ThreadServer, CompletionMayReleaseTheLastHoldOfTheServer) {
  auto_ptr<echo_server> server(new echo_server(factory()));
  auto_ptr<handle> pending;
  bool answered = false;
  pending = server->post("last", [&](std::string& request, response& answer) {
    pending.reset();  // the last hold: the server stops after this call
    answered = request == "last" && answer.text == "echo last";
  });
  server.reset();
  EXPECT_EQ(log_.workers_ended.load(), 0);  // still held by the request
  EXPECT_TRUE(run_until([&] { return answered; }));
  EXPECT_EQ(log_.workers_ended.load(), 1);
}

// A server stopped with deliveries still queued on the loop: they find it
// gone and run nothing.
TEST_F(ThreadServer, DeliveriesQueuedAfterTheStopRunNothing) {
  int completions = 0;
  {
    echo_server server(factory());
    auto_ptr<handle> a = server.post("a", [&](std::string&, response&) { ++completions; });
    auto_ptr<handle> b = server.post("b", [&](std::string&, response&) { ++completions; });
    log_.processed_signal.wait();
    log_.processed_signal.wait();
  }
  message_loop::pump_for(20);
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(log_.responses_destroyed.load(), 2);
}

}  // namespace
}  // namespace orv
