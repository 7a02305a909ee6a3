#include "orv_net_socks4_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_communicator_peers.h"
#include "orv_communicator_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_socket_error.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

constexpr i32 kSocks4Tag = 5;
constexpr u32 kSocks4PatienceMs = 10000;

std::string hex_of(array_const_ref<u8> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const u8 b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string hex_of(const std::string& bytes) {
  return hex_of(array_const_ref<u8>(reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size())));
}

class Socks4SocketTest : public ::testing::Test {
 protected:
  // The chain under test: the decorator over a TCP adapter; every state it
  // announces is recorded.
  void make(const address& proxy, socks4_socket::a_query query = {}) {
    auto_ptr<socket> tcp = make_auto<communicator2::tcp_socket>(engine_, low_latency::stream_options{},
                                                                shared_ptr<message::dispatcher>(), "signalling");
    if (query.empty()) query = [](auto_ptr<dns::request>, socks4_socket::a_answer) { return auto_ptr<handle>(); };
    socks_ = make_auto<socks4_socket>(std::move(query), std::move(tcp), proxy, "user");
    ASSERT_EQ(socks_->create(
                  [this](int tag) {
                    EXPECT_EQ(tag, kSocks4Tag);
                    states_.push_back(socks_->state());
                  },
                  kSocks4Tag),
              socket::create_result::success);
    EXPECT_EQ(socks_->state(), socket_state_not_connected);
  }
  bool wait_for_state(u32 state) {
    return message_loop::run_until([&] { return !states_.empty() && states_.back() == state; }, kSocks4PatienceMs);
  }
  error_stack errors() {
    error_stack out;
    socks_->errors(out);
    return out;
  }
  // Bytes sent through the connected chain come back from the echo.
  void expect_echo(const std::string& text) {
    ASSERT_EQ(socks_->write(testing_support::bytes_of(text)), static_cast<i32>(text.size()));
    std::string back;
    bool readable = false;
    const auto ask = [&] {
      readable = false;
      socks_->notify_can_read([&readable](int tag) {
        EXPECT_EQ(tag, kSocks4Tag);
        readable = true;
      });
    };
    const auto step = [&] {
      if (!readable) return false;
      u8 buffer[256];
      const i32 n = socks_->read(buffer);
      back.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
      if (back.size() < text.size()) ask();
      return back.size() >= text.size();
    };
    ask();
    ASSERT_TRUE(message_loop::run_until([&step] { return step(); }, kSocks4PatienceMs));
    EXPECT_EQ(back, text);
  }

  message_loop loop_;
  low_latency::platform::communicator engine_;
  std::vector<u32> states_;
  auto_ptr<socks4_socket> socks_;
};

TEST(Socks4Request, BytesForAnAddressAndForAName) {
  struct request_case {
    address destination;
    const char* user_id;
    const char* bytes;
  };
  const request_case cases[] = {
      {testing::address_at("192.0.2.10", 5060), "abc", "04 01 13 C4 C0 00 02 0A 61 62 63 00"},
      {testing::address_at("192.0.2.10", 443), "", "04 01 01 BB C0 00 02 0A 00"},
      // 4A: the address 0.0.0.1, the name after the user id's zero byte.
      {communicator_testing::named("pbx.test", 5061), "u", "04 01 13 C5 00 00 00 01 75 00 70 62 78 2E 74 65 73 74 00"},
      // An address wins over a name.
      {[] {
         address both = testing::address_at("10.1.2.3", 80);
         both.host_name = "ignored";
         return both;
       }(),
       "", "04 01 00 50 0A 01 02 03 00"},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(hex_of(socks4_socket::connect_request(c.destination, c.user_id).ref()), c.bytes);
  }
}

TEST_F(Socks4SocketTest, ReachesAnEchoByAddressAndByNameThroughTheProxy) {
  testing::loopback_server echo_server(testing::echo);
  const u16 port = echo_server.port();
  const std::string port_bytes = std::string(1, static_cast<char>(port >> 8)) + static_cast<char>(port & 0xFF);
  struct route {
    address destination;
    std::string request;
  };
  const route routes[] = {
      {testing::address_at("127.0.0.1", port), "\x04\x01" + port_bytes + std::string("\x7F\x00\x00\x01user\x00", 9)},
      {communicator_testing::named("echo.test", 7), std::string("\x04\x01\x00\x07\x00\x00\x00\x01"
                                                                "user\x00"
                                                                "echo.test\x00",
                                                                23)},
  };
  for (const route& r : routes) {
    SCOPED_TRACE(hex_of(r.request));
    testing::socks4_test_server proxy;
    proxy.names["echo.test"] = port;
    make(proxy.target());
    states_.clear();
    socks_->connect(r.destination);
    ASSERT_TRUE(wait_for_state(socket_state_connected));
    EXPECT_EQ(states_, (std::vector<u32>{socket_state_connecting, socket_state_connected}));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(hex_of(proxy.requests()[0]), hex_of(r.request));
    address local;
    EXPECT_TRUE(socks_->get_local_host(local));
    expect_echo("INVITE sip:bob@example.com SIP/2.0\r\n");
    // An orderly close follows the TCP adapter into "disconnected".
    socks_->finish_write();
    EXPECT_EQ(socks_->state(), socket_state_disconnected);
    socks_.reset();
  }
}

// The proxy given by name: its address comes from an A query first.
TEST_F(Socks4SocketTest, ResolvesTheProxyNameFirst) {
  testing::loopback_server echo_server(testing::echo);
  testing::socks4_test_server proxy;
  address proxy_by_name = communicator_testing::named("proxy.test", proxy.target().port);
  std::vector<std::string> asked;
  enum class answer { loopback, none, no_query };
  struct lookup_case {
    answer given;
    std::vector<u32> states;
    const error_domain* domain;
    i32 code;
    const char* note;
  };
  const lookup_case cases[] = {
      {answer::loopback, {socket_state_looking_up, socket_state_connecting, socket_state_connected}, nullptr, 0, ""},
      {answer::none,
       {socket_state_looking_up, socket_state_error},
       &socket_error::domain(),
       socket_error::host_name_not_found,
       "proxy.test"},
      {answer::no_query,
       {socket_state_error},
       &generic_error::domain(),
       generic_error::subcomponent_failure,
       "_comm.dns_query_a()"},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.given));
    states_.clear();
    asked.clear();
    const answer given = c.given;
    make(proxy_by_name, [&asked, given](auto_ptr<dns::request> request, socks4_socket::a_answer done) {
      asked.push_back(std_text(request->name));
      if (given == answer::no_query) return auto_ptr<handle>();
      return auto_ptr<handle>(make_auto<testing::posted_answer<dns::a::record>>(
          std::move(request), std::move(done),
          testing::a_records(given == answer::loopback ? std::initializer_list<u32>{0x7F000001}
                                                       : std::initializer_list<u32>{})));
    });
    socks_->connect(testing::address_at("127.0.0.1", echo_server.port()));
    ASSERT_TRUE(wait_for_state(c.states.back()));
    EXPECT_EQ(states_, c.states);
    EXPECT_EQ(asked, std::vector<std::string>{"proxy.test"});
    if (c.domain != nullptr) {
      const error_stack found = errors();
      ASSERT_EQ(found.size(), 1);
      EXPECT_EQ(found[0].domain, c.domain);
      EXPECT_EQ(found[0].code, c.code);
      EXPECT_EQ(std_text(found[0].note), c.note);
    }
    socks_.reset();
  }
}

TEST_F(Socks4SocketTest, ProxyRepliesDecideTheOutcome) {
  testing::loopback_server echo_server(testing::echo);
  struct reply_case {
    const char* what;
    std::string reply;
    std::size_t first_part;
    u32 end_state;
  };
  const reply_case cases[] = {
      {"granted in two parts", std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8), 3, socket_state_connected},
      {"rejected (91)", std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8), 8, socket_state_error},
      {"identd unreachable (92)", std::string("\x00\x5C\x00\x00\x00\x00\x00\x00", 8), 8, socket_state_error},
      {"a version byte other than 0", std::string("\x04\x5A\x00\x00\x00\x00\x00\x00", 8), 8, socket_state_error},
      {"cut short, then closed", std::string("\x00\x5A\x00", 3), 8, socket_state_error},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::socks4_test_server proxy;
    proxy.reply = c.reply;
    proxy.first_part = c.first_part;
    states_.clear();
    make(proxy.target());
    socks_->connect(testing::address_at("127.0.0.1", echo_server.port()));
    if (c.first_part < c.reply.size()) {
      // The first part arrives and is read; the socket still waits.
      ASSERT_TRUE(message_loop::run_until([&] { return proxy.requests().size() == 1; }, kSocks4PatienceMs));
      message_loop::pump_for(50);
      EXPECT_EQ(socks_->state(), socket_state_connecting);
      proxy.release_rest();
    }
    ASSERT_TRUE(wait_for_state(c.end_state));
    if (c.end_state == socket_state_connected) {
      expect_echo("OPTIONS");
    } else {
      const error_stack found = errors();
      ASSERT_GE(found.size(), 1);
      EXPECT_EQ(found[0].domain, &socket_error::domain());
      EXPECT_EQ(found[0].code, socket_error::cannot_connect);
      EXPECT_EQ(std_text(found[0].note), "");
    }
    socks_.reset();
  }
}

TEST_F(Socks4SocketTest, MisuseAndAProxyThatRefusesEndTheSocket) {
  // Reading before the proxy granted the request.
  {
    testing::socks4_test_server proxy;
    proxy.first_part = 0;
    make(proxy.target());
    socks_->connect(testing::address_at("127.0.0.1", 9));
    u8 buffer[8];
    EXPECT_EQ(socks_->read(buffer), 0);
    EXPECT_EQ(socks_->state(), socket_state_error);
    const error_stack found = errors();
    ASSERT_GE(found.size(), 1);
    EXPECT_EQ(found[0].domain, &generic_error::domain());
    EXPECT_EQ(found[0].code, generic_error::precondition_violation);
    EXPECT_EQ(std_text(found[0].note), "Bad state");
    socks_.reset();
  }
  // SOCKS4 has no room for an IPv6 destination.
  {
    make(testing::address_at("127.0.0.1", 1080));
    socks_->connect(testing::address_at("::1", 5060));
    EXPECT_EQ(socks_->state(), socket_state_error);
    const error_stack found = errors();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].code, socket_error::general);
    EXPECT_EQ(std_text(found[0].note), "Unspecified IPv4 address");
  }
  // Nothing listens where the proxy should be: the TCP adapter's error
  // follows the decorator's.
  {
    states_.clear();
    make(testing::address_at("127.0.0.1", testing_support::unused_loopback_tcp_port()));
    socks_->connect(testing::address_at("127.0.0.1", 5060));
    ASSERT_TRUE(wait_for_state(socket_state_error));
    const error_stack found = errors();
    ASSERT_GE(found.size(), 2);
    EXPECT_EQ(found[0].domain, &generic_error::domain());
    EXPECT_EQ(found[0].code, generic_error::subcomponent_failure);
    EXPECT_EQ(found[1].domain, &socket_error::domain());
    EXPECT_EQ(found[1].code, socket_error::cannot_connect);
  }
}

}  // namespace
}  // namespace orv::network
