/*
 * Drives stream sockets through real connections on the loopback network and checks state, errors,
 * name questions and payload after them. A communicator whose resolver reads from tables lets a
 * test choose the addresses of a name and afterwards read the order of the questions. The fixture
 * owns the message loop, the engine and the communicator; connect callbacks append the socket id
 * to a shared list, and tests run the loop until that list is long enough. The usual order is
 * create, connect, wait, exchange, close. The TLS tests add an openssl server, and the last test
 * builds its own communicator in a network namespace.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_communicator_peers.h"
#include "orv_communicator_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_net_socket_error.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_network_namespace.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

// Limit for the waits on the loop, so a callback that never comes ends as a failed check and not
// as a hanging test.
constexpr u32 kConnectPatienceMs = 10000;
using connect_ipv6_groups = std::array<u16, 8>;
// Most significant group first: ::1 has only the last of its eight groups set.
constexpr connect_ipv6_groups kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 1};

// A communicator whose system resolver answers from the test's tables (a
// name without an entry has no records) and records every question.
class answering_communicator final : public communicator2 {
 public:
  explicit answering_communicator(construction_options chosen) : communicator2({}, std::move(chosen)) {}

  // The array is made only for the first address found, so an unknown name or an empty table entry
  // hands over a null pointer, not an empty array. operator[] adds an empty entry for an unknown
  // name, which still reads as no records. The name is copied out before the question is moved
  // into the posted answer.
  auto_ptr<handle> system_dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record> done) override {
    const std::string name = std_text(question->name.ref());
    questions.push_back("A " + name);
    auto_ptr<array<dns::a::record>> answer;
    for (const u32 each : ipv4[name]) {
      if (!answer) answer = make_auto<array<dns::a::record>>();
      // Addresses are numbers with the first octet highest: 0x7F000001 is 127.0.0.1.
      answer->emplace_back().address = each;
    }
    return make_auto<testing::posted_answer<dns::a::record>>(std::move(question), std::move(done), std::move(answer));
  }
  // Keeps the same null-for-nothing rule as the A query, so a name in only one table has records
  // for only that family.
  auto_ptr<handle> system_dns_query_aaaa(auto_ptr<dns::request>&& question,
                                         dns_callback<dns::aaaa::record> done) override {
    const std::string name = std_text(question->name.ref());
    questions.push_back("AAAA " + name);
    auto_ptr<array<dns::aaaa::record>> answer;
    for (const connect_ipv6_groups& each : ipv6[name]) {
      if (!answer) answer = make_auto<array<dns::aaaa::record>>();
      dns::aaaa::record& added = answer->emplace_back();
      for (int g = 0; g < 8; ++g) added.address[g] = each[g];
    }
    return make_auto<testing::posted_answer<dns::aaaa::record>>(std::move(question), std::move(done),
                                                                std::move(answer));
  }

  // Read anew at each query, so a test may replace a name's addresses between two connects.
  std::map<std::string, std::vector<u32>> ipv4;
  std::map<std::string, std::vector<connect_ipv6_groups>> ipv6;
  // One entry per query in the order asked, as type, space, name. Nothing here clears it; a test
  // that loops over cases must do so itself.
  std::vector<std::string> questions;
};

class CommunicatorConnectFixture : public ::testing::Test {
 protected:
  // Calls options() while the object is still being built. That works because engine_ is declared,
  // and so constructed, before comm_; moving comm_ above it would make options() read an
  // unconstructed pointer.
  CommunicatorConnectFixture() : comm_(options()) {}

  communicator2::construction_options options() {
    communicator2::construction_options chosen;
    chosen.engine = engine_;
    chosen.detector = make_shared<communicator_testing::scripted_detector>();
    return chosen;
  }
  // Each completion adds one entry, so an owner that is told twice shows up as a second id and not
  // as a flag that was already set.
  callback<void(int)> counter() {
    return [this](int id) { done_.push_back(id); };
  }
  // The count is the total since done_ was last cleared, not the number of new calls: the second
  // operation of a test waits for 2.
  bool wait_for_done(std::size_t count = 1) {
    return message_loop::run_until([&] { return done_.size() >= count; }, kConnectPatienceMs);
  }
  // The first entry of the socket's errors (GENERIC 0 when none).
  error_stack::entry first_error(i32 id) {
    error_stack found;
    comm_.errors(id, found);
    return found.empty() ? error_stack::entry{0, &generic_error::domain(), ORV_HERE, {}} : found[0];
  }
  // What comes back from the peer through the socket, once `expected.size()`
  // bytes arrived.
  std::string exchange(i32 id, const std::string& sent, std::size_t expected) {
    // The write has to be taken whole; a short write fails here, and the rest is not sent again.
    EXPECT_EQ(comm_.write(id, testing_support::bytes_of(sent)), static_cast<i32>(sent.size()));
    // Reads in rounds: ask() requests a notification, the callback sets the flag, step() reads up
    // to 512 bytes and asks again while bytes are wanted. For "ping" with 4 wanted, a single read
    // of 4 bytes ends it; if only 3 came, a second round would fetch the last.
    struct reader {
      communicator2& comm;
      i32 id;
      std::size_t wanted;
      std::string got;
      bool readable = false;
      void ask() {
        // Cleared before the request, so that a notification arriving during the call would not be
        // overwritten.
        readable = false;
        EXPECT_TRUE(comm.notify_can_read(id, [this](int) { readable = true; }));
      }
      bool step() {
        if (!readable) return false;
        u8 buffer[512];
        const i32 n = comm.read(id, buffer);
        // A result of zero or less adds nothing; step() then asks again, and the wait goes on
        // until its limit.
        if (n > 0) got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        // Returning before ask() leaves no new notification behind. The callback points at this
        // local object, which is gone once exchange() returns.
        if (got.size() >= wanted) return true;
        ask();
        return false;
      }
    } reading{comm_, id, expected, {}};
    reading.ask();
    // When the time runs out, the text received so far is still returned, so the caller's
    // comparison shows how much arrived.
    EXPECT_TRUE(message_loop::run_until([&reading] { return reading.step(); }, kConnectPatienceMs));
    return reading.got;
  }

  message_loop loop_;
  shared_ptr<low_latency::platform::communicator> engine_ = make_shared<low_latency::platform::communicator>();
  answering_communicator comm_;
  std::vector<int> done_;
};

using CommunicatorConnect = CommunicatorConnectFixture;

// IPv4 first: AAAA is asked only when there was no A answer or every IPv4
// address failed; the owner hears once, at the end.
TEST_F(CommunicatorConnect, TriesEveryIpv4AddressBeforeAskingForIpv6) {
  // The IPv6 server settles the port and the IPv4 server is then put on the same number, because
  // connect() takes one port for all addresses of the name.
  testing::loopback_server over_ipv6(testing::echo, "::1");
  ASSERT_TRUE(over_ipv6.listening());
  const u16 port = over_ipv6.port();
  testing::loopback_server over_ipv4(testing::echo, "127.0.0.1", port);
  ASSERT_TRUE(over_ipv4.listening());

  // Each case gives the two address tables, then the expected questions, final state and number of
  // connections that this case adds at each server.
  struct order_case {
    const char* what;
    std::vector<u32> a;
    std::vector<connect_ipv6_groups> aaaa;
    std::vector<std::string> questions;
    u32 end_state;
    int accepted_ipv4;
    int accepted_ipv6;
  };
  const std::vector<std::string> a_only = {"A peer.test"};
  const std::vector<std::string> a_then_aaaa = {"A peer.test", "AAAA peer.test"};
  // 127.0.0.2 and .3 refuse: nothing listens there on that port.
  const order_case cases[] = {
      {"the second A answer connects; AAAA never asked",
       {0x7F000002, 0x7F000001},
       {kIpv6Loopback},
       a_only,
       socket_state_connected,
       1,
       0},
      {"every A answer refused, then AAAA",
       {0x7F000002, 0x7F000003},
       {kIpv6Loopback},
       a_then_aaaa,
       socket_state_connected,
       0,
       1},
      {"no A answer, then AAAA", {}, {kIpv6Loopback}, a_then_aaaa, socket_state_connected, 0, 1},
      {"every address refused", {0x7F000002}, {}, a_then_aaaa, socket_state_error, 0, 0},
  };
  // Running totals, since both servers live through all cases and their counts only grow. After
  // the four cases the totals are 1, 1, 1, 1 for IPv4 and 0, 1, 2, 2 for IPv6.
  int accepted_ipv4 = 0;
  int accepted_ipv6 = 0;
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.what);
    comm_.ipv4["peer.test"] = c.a;
    comm_.ipv6["peer.test"] = c.aaaa;
    comm_.questions.clear();
    // Without this, the id left by the previous case would satisfy wait_for_done() at once.
    done_.clear();
    const i32 id = comm_.create_socket(stream_socket_options{});
    ASSERT_TRUE(comm_.connect(id, communicator_testing::named("peer.test", port), counter()));
    // The answer is posted, so the lookup cannot have finished before the loop runs.
    EXPECT_EQ(comm_.get_socket_state(id), socket_state_looking_up);
    ASSERT_TRUE(wait_for_done());
    // Runs the loop a little longer, so that a second call to the owner would land in done_ and
    // break the exact comparison below.
    message_loop::pump_for(20);
    EXPECT_EQ(done_, std::vector<int>{id});
    EXPECT_EQ(comm_.questions, c.questions);
    EXPECT_EQ(comm_.get_socket_state(id), c.end_state);
    if (c.end_state == socket_state_connected) {
      // A connected state alone does not show that the surviving chain carries data; the echo
      // does, in both directions.
      EXPECT_EQ(exchange(id, "ping", 4), "ping");
    } else {
      // The first failed attempt's errors.
      const error_stack::entry failure = first_error(id);
      EXPECT_EQ(failure.domain, &socket_error::domain());
      EXPECT_EQ(failure.code, socket_error::cannot_connect);
    }
    accepted_ipv4 += c.accepted_ipv4;
    accepted_ipv6 += c.accepted_ipv6;
    EXPECT_TRUE(comm_.close_socket(id));
    // The servers' counts are waited for, not read at once, as they may lag behind the client.
    // Settling them here also keeps a late connection from being counted in the next case.
    ASSERT_TRUE(message_loop::run_until(
        [&] { return over_ipv4.accepted() == accepted_ipv4 && over_ipv6.accepted() == accepted_ipv6; },
        kConnectPatienceMs));
  }
}

// An attempt that hangs ends by the TCP adapter's timer after 15 s (virtual
// time), and the next address is tried.
TEST_F(CommunicatorConnect, AHangingAttemptTimesOutAndTheNextAddressConnects) {
  // Created before connect(), so that the attempt's timer is measured in virtual time and 15
  // seconds cost no real waiting.
  testing_support::virtual_clock clock;
  testing::loopback_server good(testing::echo, "127.0.0.1");
  ASSERT_TRUE(good.listening());
  u16 port = good.port();
  // A listener whose queue is full drops further connection requests.
  const int busy = testing::listen_at("127.0.0.5", port, 0);
  ASSERT_GE(busy, 0);
  // This connection is never accepted and so occupies the queue. It has to stay open until the end
  // of the test; closing it early could make room, and the attempt would no longer hang.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in busy_address{};
  busy_address.sin_family = AF_INET;
  busy_address.sin_port = htons(port);
  busy_address.sin_addr.s_addr = htonl(0x7F000005);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&busy_address), sizeof busy_address), 0);

  comm_.ipv4["slow.test"] = {0x7F000005, 0x7F000001};
  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, communicator_testing::named("slow.test", port), counter()));
  // Stops one millisecond short of the limit: the first address must still be pending and the good
  // server untouched. The single millisecond that follows fires the timer, so the pair pins the
  // limit exactly.
  clock.run_for(communicator2::tcp_socket::kConnectTimeoutMs - 1);
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connecting);
  EXPECT_EQ(good.accepted(), 0);
  clock.run_for(1);
  // The second attempt is real socket traffic, which moving the virtual clock does not complete;
  // the loop has to run for it.
  ASSERT_TRUE(wait_for_done());
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connected);
  // A timeout counts as a failed address just as a refusal does. One IPv4 address was still left,
  // so AAAA is not asked.
  EXPECT_EQ(comm_.questions, std::vector<std::string>{"A slow.test"});
  EXPECT_EQ(exchange(id, "OPTIONS", 7), "OPTIONS");
  EXPECT_TRUE(comm_.close_socket(id));
  ::close(filler);
  ::close(busy);
}

// Through the proxy the name is never looked up here: the proxy gets it.
TEST_F(CommunicatorConnect, TheSocks4ProxyResolvesTheNameUnlessTheOptionsBypassIt) {
  testing::loopback_server echo_server(testing::echo);
  testing::socks4_test_server proxy;
  // The proxy maps the name to the echo server's port, so the connection works although the client
  // asks for port 5060.
  proxy.names["echo.test"] = echo_server.port();
  communicator2::socks4_proxy_settings settings;
  settings.proxy = proxy.target();
  settings.user_id = "orv";
  settings.enabled = 1;
  comm_.set_socks4_proxy(settings);

  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, communicator_testing::named("echo.test", 5060), counter()));
  // The state skips looking_up, since there is no local lookup to wait for.
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connecting);
  ASSERT_TRUE(wait_for_done());
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connected);
  EXPECT_TRUE(comm_.questions.empty());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], std::string("\x04\x01\x13\xC4\x00\x00\x00\x01"
                                             "orv\x00"
                                             "echo.test\x00",
                                             22));
  EXPECT_EQ(exchange(id, "REGISTER", 8), "REGISTER");
  EXPECT_TRUE(comm_.close_socket(id));

  // no_proxy: straight to the address, the proxy sees nothing more.
  stream_socket_options direct;
  direct.no_proxy = true;
  const i32 second = comm_.create_socket(direct);
  ASSERT_TRUE(comm_.connect(second, testing::address_at("127.0.0.1", echo_server.port()), counter()));
  // done_ still holds the first socket's id, so the second completion makes two.
  ASSERT_TRUE(wait_for_done(2));
  EXPECT_EQ(comm_.get_socket_state(second), socket_state_connected);
  // The proxy settings are still enabled here, so an unchanged count shows that the socket's own
  // option won.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(comm_.close_socket(second));
}

// The write buffer takes a whole large message at once; it all arrives.
TEST_F(CommunicatorConnect, ABufferedChainTakesALargeWriteWhole) {
  communicator_testing::loopback_listener peer;
  stream_socket_options buffered;
  // The one option that differs from the plain sockets above; it puts the write buffer into the
  // chain.
  buffered.buffered = true;
  const i32 id = comm_.create_socket(buffered);
  ASSERT_TRUE(comm_.connect(id, peer.target(), counter()));
  ASSERT_TRUE(wait_for_done());
  // 3 MiB, or 3145728 bytes. The test calls read_to_end() only after the write and the close, so
  // the write must be accepted before that reading starts.
  std::string sent(3 * 1024 * 1024, '\0');
  // The letter changes every 1000 bytes: byte 999 is 'a', byte 1000 is 'b', and byte 26000 is 'a'
  // again. A lost or misplaced block therefore changes the text and not just its length.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i / 1000) % 26);
  EXPECT_EQ(comm_.write(id, testing_support::bytes_of(sent)), static_cast<i32>(sent.size()));
  // Closing drains the buffer before the end of the stream.
  EXPECT_TRUE(comm_.close_socket(id));
  std::string received;
  // Set by the thread and polled by the loop. The plain string needs no lock, as it is written
  // before the flag and compared only after join().
  std::atomic<bool> ended{false};
  // Reading to the end blocks, and the loop on this thread must keep running to send what is
  // buffered. Doing both on one thread would leave each waiting for the other.
  std::thread reader([&] {
    received = peer.read_to_end();
    ended = true;
  });
  EXPECT_TRUE(message_loop::run_until([&ended] { return ended.load(); }, 60000));
  reader.join();
  // Compared as a bool, so a mismatch does not print both large strings.
  EXPECT_TRUE(received == sent);
}

// Our TLS client against openssl s_server with a chain under the test root
// (testdata/x509-trust: leaf for sip.example.com, intermediate, root).
class CommunicatorTls : public CommunicatorConnectFixture {
 protected:
  static std::string pki(const char* name) { return std::string(ORV_TESTDATA_DIR) + "/x509-trust/" + name; }

  void SetUp() override {
    ORV_REQUIRE_TOOL("openssl");
    // The server is given the leaf, its key and the intermediate, but not the root. The client can
    // complete the chain only with a root from its own store.
    server_ = std::make_unique<testing::openssl_line_reverser>(pki("leaf.pem"), pki("leaf.key"), pki("int.pem"));
    // A fatal failure in SetUp() keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_TRUE(server_->started());
  }
  // A store that trusts the test root.
  static shared_ptr<shared_certificate_store> trusting_the_test_root() {
    auto made = make_shared<shared_certificate_store>();
    const std::string text = testing_support::file_content(pki("root.pem"));
    // The file holds PEM text while the store takes DER, so the text is decoded first. Only the
    // first block is used, which requires root.pem to contain at least one.
    const public_key_cryptography::pem::binary_data decoded =
        public_key_cryptography::pem::decode(string_const_ref(text.data(), static_cast<i32>(text.size())));
    using public_key_cryptography::certificate_store;
    EXPECT_TRUE(made->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates))
                    .add_der(decoded.items[0].data.ref()));
    return made;
  }
  // By default the handshake is part of connect(); the deferred value is passed in by the STARTTLS
  // test.
  stream_socket_options tls(u32 security = stream_socket_options::security_tls) {
    stream_socket_options chosen;
    chosen.security = security;
    return chosen;
  }

  std::unique_ptr<testing::openssl_line_reverser> server_;
};

// No verifier is installed, so the outcome rests on the store. The name given to connect() is the
// one in the leaf, while the table directs it to 127.0.0.1.
TEST_F(CommunicatorTls, ConnectsByNameWhenTheStoreVouchesForTheChain) {
  comm_.set_certificate_store(trusting_the_test_root());
  comm_.ipv4["sip.example.com"] = {0x7F000001};
  const i32 id = comm_.create_socket(tls());
  ASSERT_TRUE(comm_.connect(id, communicator_testing::named("sip.example.com", server_->port()), counter()));
  ASSERT_TRUE(wait_for_done());
  // The lambda after << runs only when the assertion fails; it then adds the socket's formatted
  // error stack to the message.
  ASSERT_EQ(comm_.get_socket_state(id), socket_state_connected) << std_text([&] {
    error_stack found;
    comm_.errors(id, found);
    string text;
    found.format(text);
    return text;
  }());
  // The server reverses each line and keeps the newline at the end, so the answer proves that the
  // text was decrypted there and is not a plain echo.
  EXPECT_EQ(exchange(id, "INVITE\n", 7), "ETIVNI\n");
  EXPECT_TRUE(comm_.close_socket(id));
}

// An owner that refuses the certificate fails the attempt with ORV-SOCKET 3,
// which lets the next address be tried; when all fail the owner hears once.
TEST_F(CommunicatorTls, ACertificateTheOwnerRefusesFailsEachAttempt) {
  int asked = 0;
  comm_.set_certificate_verifier([&asked](certificate_async_operation operation) {
    ++asked;
    operation.complete(false);
  });
  // The same address twice gives two separate attempts against one server, hence two calls to the
  // verifier and still a single call to the owner.
  comm_.ipv4["sip.example.com"] = {0x7F000001, 0x7F000001};
  const i32 id = comm_.create_socket(tls());
  ASSERT_TRUE(comm_.connect(id, communicator_testing::named("sip.example.com", server_->port()), counter()));
  ASSERT_TRUE(wait_for_done());
  message_loop::pump_for(20);
  EXPECT_EQ(done_, std::vector<int>{id});
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_error);
  const error_stack::entry failure = first_error(id);
  EXPECT_EQ(failure.domain, &socket_error::domain());
  EXPECT_EQ(failure.code, socket_error::bad_server_certificate);
  // The TCP socket below ended with the server's close; it was not read
  // again afterwards (that used to add a precondition violation).
  error_stack found;
  comm_.errors(id, found);
  for (const error_stack::entry& each : found.entries()) {
    EXPECT_FALSE(each.domain == &generic_error::domain() && each.code == generic_error::precondition_violation);
  }
  // AAAA is asked once every IPv4 address failed (there is none).
  EXPECT_EQ(comm_.questions, (std::vector<std::string>{"A sip.example.com", "AAAA sip.example.com"}));
}

// STARTTLS: the socket connects in plaintext; start_sasl_handshake() runs
// the handshake later on the same connection.
TEST_F(CommunicatorTls, ADeferredHandshakeStartsOnRequest) {
  // Captured by value below, so the handler does not touch the fixture.
  const u16 tls_port = server_->port();
  // Plaintext until "STARTTLS", then joined to the TLS server.
  testing::loopback_server front([tls_port](int connection) {
    std::string line;
    // Read byte by byte, so nothing after the line end is taken from the connection. A larger read
    // could swallow the start of the TLS handshake, which belongs to the server behind.
    char c;
    while (line.find("STARTTLS\r\n") == std::string::npos && ::recv(connection, &c, 1, 0) == 1) line += c;
    ::send(connection, "220 go\r\n", 8, MSG_NOSIGNAL);
    u16 port = tls_port;
    const int onward = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const address target = testing::address_at("127.0.0.1", port);
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(target.port);
    record.sin_addr.s_addr = htonl(target.ipv4);
    if (::connect(onward, reinterpret_cast<sockaddr*>(&record), sizeof record) == 0) {
      // From here bytes are only relayed, so the handshake and its certificate are between the
      // client and the openssl server.
      testing::splice_both_ways(connection, onward);
    }
    ::close(onward);
  });
  int asked = 0;
  comm_.set_certificate_verifier([&asked](certificate_async_operation operation) {
    ++asked;
    operation.complete(true);
  });
  const i32 id = comm_.create_socket(tls(stream_socket_options::security_tls_deferred));
  ASSERT_TRUE(comm_.connect(id, testing::address_at("127.0.0.1", front.port()), counter()));
  ASSERT_TRUE(wait_for_done());
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connected);
  // The count is the size of the reply, 8 bytes, not of the 10 bytes sent.
  EXPECT_EQ(exchange(id, "STARTTLS\r\n", 8), "220 go\r\n");
  // Connecting and talking in plaintext must not have involved a certificate yet.
  EXPECT_EQ(asked, 0);

  // Reuses the counter, so the finished handshake adds the same id a second time; that is why the
  // wait is for 2.
  ASSERT_TRUE(comm_.start_sasl_handshake(id, counter()));
  ASSERT_TRUE(wait_for_done(2));
  EXPECT_EQ(done_, (std::vector<int>{id, id}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connected);
  EXPECT_EQ(exchange(id, "MESSAGE\n", 8), "EGASSEM\n");
  // A plain socket has no handshake to start.
  const i32 plain = comm_.create_socket(stream_socket_options{});
  EXPECT_FALSE(comm_.start_sasl_handshake(plain, counter()));
  EXPECT_TRUE(comm_.close_socket(id));
}

// With an interface constraint a literal address is tried from each
// feasible local address in turn: the first (an address this machine does
// not hold) fails with "Cannot Connect", the second connects. Runs in a
// network namespace holding a veth pair with the second address.
TEST(CommunicatorConstraint, ALiteralAddressTriesTheNextFeasibleLocalAddress) {
  const std::string missing = testing_support::run_in_network_namespace(
      {"ip link set lo up", "ip link add v0 type veth peer name v1", "ip addr add 198.51.100.1/24 dev v0",
       "ip link set v0 up", "ip link set v1 up"},
      [] {
        message_loop loop;
        auto detector = make_shared<communicator_testing::scripted_detector>();
        detector->add("eth0", "192.0.2.99", interface_kind::cable);
        detector->add("eth1", "198.51.100.1", interface_kind::cable);
        communicator2::construction_options chosen;
        chosen.engine = make_shared<low_latency::platform::communicator>();
        chosen.detector = detector;
        communicator2 comm({}, std::move(chosen));
        comm.set_interface_constraint(array<interface_kind>{interface_kind::cable});
        // Zero lets the system choose; listen_at() writes the chosen port back, and connect() uses
        // it below.
        u16 port = 0;
        const int listener = testing::listen_at("198.51.100.1", port);
        // A fatal assertion in here leaves only the lambda, not the surrounding test.
        ASSERT_GE(listener, 0);
        bool done = false;
        const i32 id = comm.create_socket(stream_socket_options{});
        ASSERT_TRUE(comm.connect(id, testing::address_at("198.51.100.1", port), [&done](int) { done = true; }));
        ASSERT_TRUE(message_loop::run_until([&done] { return done; }, kConnectPatienceMs));
        ASSERT_EQ(comm.get_socket_state(id), socket_state_connected);
        // A connected state would not tell which local address was used; the socket's own end
        // does.
        address local;
        ASSERT_TRUE(comm.get_local_host(id, local));
        EXPECT_EQ(local.ipv4, 0xC6336401u);  // 198.51.100.1
        EXPECT_TRUE(comm.close_socket(id));
        ::close(listener);
      });
  // A non-empty text is the reason handed on when the namespace part could not be carried out.
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

}  // namespace
}  // namespace orv::network
