#include "orv_thread_server.h"

#include <utility>

namespace orv {
namespace hidden {

// The owner's end of a server, in place of a hidden window: deliveries posted
// by the worker find the server through it. Set and cut on the loop thread,
// read there only, so it needs no lock; the worker only copies the pointer
// to the link itself.
struct server_link {
  thread::server_base* server = nullptr;

  static void deliver(thread::server_base& target) { target.deliver(); }
};

}  // namespace hidden

namespace {

class delivery final : public message {
 public:
  explicit delivery(shared_ptr<hidden::server_link> link)
      : message(ORV_HERE), link_(std::move(link)) {}
  void handle() override {
    if (link_->server != nullptr) hidden::server_link::deliver(*link_->server);
  }

 private:
  shared_ptr<hidden::server_link> link_;
};

}  // namespace

class thread::server_base::worker_procedure final : public thread::procedure {
 public:
  explicit worker_procedure(server_base* server) : server_(server) {}
  void run() override { server_->worker_loop(); }

 private:
  server_base* server_;
};

thread::server_base::server_base()
    : link_(orv::make_shared<hidden::server_link>()), owner_(message_loop::multi_thread_context()) {
  link_->server = this;
}

thread::server_base::~server_base() {
  // A derived server has stopped already; this covers a server whose
  // construction failed before it started.
  link_->server = nullptr;
}

void thread::server_base::start() {
  worker_ = thread(try_begin(auto_ptr<procedure>(make_auto<worker_procedure>(this))), ORV_HERE);
}

void thread::server_base::notify_owner() {
  owner_->post(auto_ptr<message>(make_auto<delivery>(link_)));
}

bool thread::server_base::is_stopping() {
  hidden::critical_section::scope held(lock_);
  return stopping_;
}

void thread::server_base::stop() {
  {
    hidden::critical_section::scope held(lock_);
    stopping_ = true;
  }
  wakeups_.release();
  worker_.join();
  link_->server = nullptr;
}

void thread::server_base::worker_loop() {
  on_thread_start();
  try {
    for (;;) {
      wakeups_.wait();
      if (is_stopping()) break;
      process();
    }
  } catch (...) {
    // The loop ends quietly; the thread-end operation still runs.
  }
  on_thread_end();
}

}  // namespace orv
