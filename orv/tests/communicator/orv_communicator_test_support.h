// orv_communicator_test_support.h: fixtures of the communicator tests: an
// interface detector the test describes, a communicator with a scripted
// platform (system resolver and name servers), a loopback listener and
// address helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_test_support.h"

namespace orv::network::communicator_testing {

inline address ipv4_at(const char* text, u16 port = 0) {
  address made;
  EXPECT_TRUE(parse_ipv4(string_const_ref(text), made.ipv4)) << text;
  made.port = port;
  return made;
}

inline address named(const char* host, u16 port = 0) {
  address made;
  made.host_name = string_const_ref(host);
  made.port = port;
  return made;
}

// Runs every event the loop has ready now.
inline void settle() {
  while (message_loop::dispatch_one()) {
  }
}

// Interfaces as the test lists them; change() posts the armed message.
class scripted_detector final : public interface_detector_base {
 public:
  void do_get_all_interfaces(array<interface_info>& out) override {
    out = interfaces;
    ++reads;
  }
  address get_local_address(const address&) override { return {}; }
  bool is_notify_network_parameters_changed_enabled() override { return enabled; }
  void do_enable_notify_network_parameters_changed(bool enable) override { enabled = enable; }
  void set_network_parameters_changed_message(auto_ptr<message>&& armed_message) override {
    armed = std::move(armed_message);
  }
  void cancel_network_parameters_changed_message() override { armed.reset(); }

  // A network change: the armed message, if any, is posted once.
  void change() {
    if (armed) message_loop::post(std::move(armed));
  }
  void add(const char* name, const char* ip, interface_kind kind) {
    interface_info& added = interfaces.emplace_back();
    added.name = string_const_ref(name);
    added.address = ipv4_at(ip);
    added.prefix_length = 24;
    added.kind = kind;
    added.flags = interface_flags::up;
  }

  array<interface_info> interfaces;
  auto_ptr<message> armed;
  bool enabled = false;
  int reads = 0;
};

// A socket chain the test drives: it stays where it is told and announces
// each state the test reports, as a real chain does (posted).
class scripted_socket final : public socket {
 public:
  explicit scripted_socket(u32 initial, u32 after_finish_write)
      : state_(initial), after_finish_write_(after_finish_write) {}

  create_result::type create(callback<void(int)> state_changed, i32 tag) override {
    state_changed_ = std::move(state_changed);
    tag_ = tag;
    return create_result::success;
  }
  void set_connect_parameters(const address&) override {}
  void connect(const address&) override {}
  void finish_write() override {
    ++*finish_writes;
    report(after_finish_write_);
  }
  void notify_can_write(callback<void(int)>) override {}
  i32 write(array_const_ref<u8>) override { return 0; }
  void notify_can_read(callback<void(int)>) override {}
  i32 read(array_ref<u8>) override { return 0; }
  shared_ptr<message::dispatcher> dispatcher() override { return {}; }
  u32 state() override { return state_; }
  void errors(error_stack&) override {}
  i32 flags() override { return tag_; }
  bool get_local_host(address&) override { return false; }
  void set_traffic_callback(callback<void(int, int)>) override {}

  // Moves to `next` and posts the state message.
  void report(u32 next) {
    state_ = next;
    notifier_.post(make_auto<notify_msg>(state_changed_, tag_, ORV_HERE));
  }

  // Outlives the socket, for chains the communicator deletes.
  std::shared_ptr<int> finish_writes = std::make_shared<int>(0);

 private:
  u32 state_;
  u32 after_finish_write_;
  callback<void(int)> state_changed_;
  i32 tag_ = -1;
  notifier notifier_;
};

// A communicator whose platform the test scripts: the system servers it
// reports and whether it has a system resolver (which then records the
// questions and answers nothing until the test does).
class scripted_communicator final : public communicator2 {
 public:
  explicit scripted_communicator(construction_options chosen) : communicator2({}, std::move(chosen)) {}

  bool get_dns_servers(array<address>& out) override {
    for (const address& each : system_servers) out.push_back(each);
    return !system_servers.empty();
  }
  auto_ptr<handle> system_dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record>) override {
    system_questions.push_back("A " + testing_support::std_text(question->name.ref()));
    if (!has_system_resolver) return {};
    return make_auto<pending_system_query>();
  }
  auto_ptr<handle> system_dns_query_aaaa(auto_ptr<dns::request>&& question, dns_callback<dns::aaaa::record>) override {
    system_questions.push_back("AAAA " + testing_support::std_text(question->name.ref()));
    if (!has_system_resolver) return {};
    return make_auto<pending_system_query>();
  }
  auto_ptr<handle> system_dns_query_srv(auto_ptr<dns::request>&& question, dns_callback<dns::srv::record>) override {
    system_questions.push_back("SRV " + testing_support::std_text(question->name.ref()));
    if (!has_system_resolver) return {};
    return make_auto<pending_system_query>();
  }
  auto_ptr<handle> system_dns_query_naptr(auto_ptr<dns::request>&& question,
                                          dns_callback<dns::naptr::record>) override {
    system_questions.push_back("NAPTR " + testing_support::std_text(question->name.ref()));
    if (!has_system_resolver) return {};
    return make_auto<pending_system_query>();
  }

  // The registry slot of an id (-1 when unknown).
  i32 slot_of(i32 id) const { return find_slot(id); }
  i32 slot_count() const { return sockets_.size(); }
  // Replaces the chain of `id` by a scripted one; the communicator keeps it.
  scripted_socket* script_chain(i32 id, u32 initial, u32 after_finish_write) {
    const i32 slot = find_slot(id);
    auto_ptr<scripted_socket> made = make_auto<scripted_socket>(initial, after_finish_write);
    scripted_socket* kept = made.get();
    EXPECT_EQ(made->create(callback<void(int)>(this, &scripted_communicator::state_changed), slot),
              socket::create_result::success);
    sockets_[slot]->socket = std::move(made);
    return kept;
  }
  void state_changed(int slot) { socket_state_changed(slot); }

  // The pool the next entropy event goes to.
  u32 entropy_pool() const { return entropy_pool_; }

  array<address> system_servers;
  bool has_system_resolver = false;
  std::vector<std::string> system_questions;

 private:
  class pending_system_query final : public handle {};
};

// A TCP listener on 127.0.0.1 with a free port.
class loopback_listener {
 public:
  loopback_listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length), 0);
    port_ = ntohs(local.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~loopback_listener() {
    if (connection_ >= 0) ::close(connection_);
    ::close(fd_);
  }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  u16 port() const { return port_; }
  address target() const { return ipv4_at("127.0.0.1", port_); }
  int connection() {
    if (connection_ < 0) connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_;
  }
  // Reads until the end of the stream (10 s at most).
  std::string read_to_end() {
    timeval limit{10, 0};
    setsockopt(connection(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(connection(), buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void close_connection() {
    ::close(connection());
    connection_ = -2;
  }

 private:
  int fd_;
  int connection_ = -1;
  u16 port_ = 0;
};

}  // namespace orv::network::communicator_testing
