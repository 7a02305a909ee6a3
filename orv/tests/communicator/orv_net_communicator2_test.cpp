/*
 * Checks the communicator's socket registry, its connections to a loopback peer, its change
 * notices and its certificate decisions. The fixtures build one communicator over an engine and a
 * scripted network detector, and the derived ones add a real listener or two test identities.
 * Callbacks arrive through the message loop, so a test makes its calls, pumps the loop and then
 * compares what was recorded. State read right after a call, before any pumping, shows what the
 * call did by itself.
 */
#include "orv_net_communicator2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_communicator_test_support.h"
#include "orv_filesystem2.h"
#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_test_files.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using communicator_testing::ipv4_at;
using communicator_testing::loopback_listener;
using communicator_testing::named;
using communicator_testing::scripted_communicator;
using communicator_testing::scripted_detector;
using testing_support::std_text;

// The longest a wait may last, in milliseconds. It turns a callback that does not come into a test
// failure after ten seconds instead of a hang.
constexpr u32 kRegistryPatienceMs = 10000;

// Holds the communicator and what it is built from. Member order matters here: options() runs
// while comm_ is being constructed and reads engine_ and detector_, so both must be declared
// before comm_.
class Communicator2Fixture : public ::testing::Test {
 protected:
  Communicator2Fixture() : detector_(make_shared<scripted_detector>()), comm_(options()) {}

  // Called from the constructor's initializer list, when comm_ does not exist yet; it may touch
  // just the members declared before comm_.
  communicator2::construction_options options() {
    communicator2::construction_options chosen;
    chosen.engine = engine_;
    chosen.detector = detector_;
    return chosen;
  }

  // Counts the calls of a callback given to the communicator.
  callback<void(int)> counter(std::vector<int>& calls) {
    // The vector is captured by reference and must outlive every pumping of the loop that could
    // still run the callback. Recording the id, not just a count, lets a test see which socket or
    // subscriber was called.
    return [&calls](int id) { calls.push_back(id); };
  }

  // Declared first so that it is built before the communicator and destroyed after it.
  message_loop loop_;
  shared_ptr<low_latency::platform::communicator> engine_ = make_shared<low_latency::platform::communicator>();
  shared_ptr<scripted_detector> detector_;
  scripted_communicator comm_;
};

using Communicator2Registry = Communicator2Fixture;

TEST_F(Communicator2Registry, IdsCountUpWhileSlotsAreReused) {
  // Ids start at 0, so 0 is a valid id and -1 marks a failure.
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 0);
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 1);
  EXPECT_TRUE(comm_.close_socket(0));
  EXPECT_FALSE(comm_.close_socket(0));
  // The freed slot takes the next id; ids never come back.
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 2);
  // Id and slot part ways here: ids 0 and 1 took slots 0 and 1, closing id 0 freed slot 0, and id
  // 2 moved into it. Code must not use an id as a slot index.
  EXPECT_EQ(comm_.slot_of(2), 0);
  EXPECT_EQ(comm_.slot_of(1), 1);
  EXPECT_EQ(comm_.get_socket_state(2), socket_state_not_connected);
  EXPECT_EQ(comm_.get_socket_state(0), socket_state_invalid);

  // A chain that cannot be built takes neither an id nor a slot.
  stream_socket_options unknown_security;
  // No chain exists for this security kind, so creation fails before anything is registered.
  unknown_security.security = 4;
  EXPECT_EQ(comm_.create_socket(unknown_security), -1);
  datagram_socket_options secured_datagram;
  // TLS is refused for datagram sockets, a second way for the chain to fail.
  secured_datagram.security = stream_socket_options::security_tls;
  EXPECT_EQ(comm_.create_socket(secured_datagram), -1);
  // The two failures left no gap: the next id is 3. Slots 0 and 1 still hold ids 2 and 1, so id 3
  // gets slot 2 and the count becomes 3.
  EXPECT_EQ(comm_.create_socket(datagram_socket_options{}), 3);
  EXPECT_EQ(comm_.slot_of(3), 2);
  EXPECT_EQ(comm_.slot_count(), 3);
}

TEST_F(Communicator2Registry, UnknownIdsAnswerWithoutEffect) {
  std::vector<int> calls;
  u8 buffer[4] = {};
  address local;
  // Id 7 was not handed out. Each kind of operation has its own way to say so: the invalid state,
  // -1 for transfers, false for requests.
  EXPECT_EQ(comm_.get_socket_state(7), socket_state_invalid);
  EXPECT_EQ(comm_.read(7, array_ref<u8>(buffer, 4)), -1);
  EXPECT_EQ(comm_.write(7, array_const_ref<u8>(buffer, 4)), -1);
  EXPECT_FALSE(comm_.notify_can_read(7, counter(calls)));
  EXPECT_FALSE(comm_.notify_can_write(7, counter(calls)));
  EXPECT_FALSE(comm_.start_sasl_handshake(7, counter(calls)));
  EXPECT_FALSE(comm_.connect(7, ipv4_at("127.0.0.1", 9), counter(calls)));
  EXPECT_FALSE(comm_.get_local_host(7, local));
  EXPECT_FALSE(comm_.set_traffic_callback(7, {}));
  // Asking for the errors of an unknown id does not leave the stack empty: it yields one generic
  // entry, so a caller can tell a bad id from a socket without errors.
  error_stack failures;
  comm_.errors(7, failures);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_EQ(std_text(failures[0].domain->name()), "GENERIC");
  EXPECT_EQ(failures[0].code, generic_error::precondition_violation);
  EXPECT_EQ(std_text(failures[0].note.ref()), "Bad socket id.");
  // Pumping first gives a wrongly posted callback the chance to run; without it the empty list
  // would prove nothing.
  communicator_testing::settle();
  EXPECT_TRUE(calls.empty());
}

// Operations that need a connected socket refuse one in state 1 and drop
// the callback uncalled.
TEST_F(Communicator2Registry, ReadinessNeedsAConnectedSocket) {
  std::vector<int> calls;
  // A new socket has no connection yet, which is the state these requests must refuse.
  const i32 id = comm_.create_socket(stream_socket_options{});
  EXPECT_FALSE(comm_.notify_can_read(id, counter(calls)));
  EXPECT_FALSE(comm_.notify_can_write(id, counter(calls)));
  EXPECT_FALSE(comm_.start_sasl_handshake(id, counter(calls)));
  communicator_testing::settle();
  EXPECT_TRUE(calls.empty());
}

// A chain that is still closing keeps its record, hidden from every
// operation, until it reports 6 or 7; any other chain goes at once.
TEST_F(Communicator2Registry, ClosingChainsLeaveWhenTheyFinish) {
  const i32 lingering = comm_.create_socket(stream_socket_options{});
  const i32 immediate = comm_.create_socket(stream_socket_options{});
  // The two scripted chains differ in the last state given. This one is still disconnecting after
  // the close, so its record has to stay.
  communicator_testing::scripted_socket* closing =
      comm_.script_chain(lingering, socket_state_connected, socket_state_disconnecting);
  // Keeps the shared counter rather than the chain pointer, because this chain is gone once
  // close_socket returns and the count is read after that.
  const std::shared_ptr<int> done_finishes =
      comm_.script_chain(immediate, socket_state_connected, socket_state_disconnected)->finish_writes;
  std::vector<int> calls;
  EXPECT_TRUE(comm_.close_socket(lingering));
  EXPECT_TRUE(comm_.close_socket(immediate));
  // Both chains are told once to finish their writes, whether they linger or go at once.
  EXPECT_EQ(*closing->finish_writes, 1);
  EXPECT_EQ(*done_finishes, 1);
  // Although the record still exists, its id already answers like an unknown one, and a second
  // close is refused.
  EXPECT_EQ(comm_.get_socket_state(lingering), socket_state_invalid);
  EXPECT_FALSE(comm_.notify_can_read(lingering, counter(calls)));
  EXPECT_FALSE(comm_.close_socket(lingering));
  // The closed chain's slot is free at once; the closing one's is not.
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 2);
  // Id 2 takes slot 1, left by the immediate chain. Slot 0 is still held by the closing one, so id
  // 3 has to open slot 2.
  EXPECT_EQ(comm_.slot_of(2), 1);
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 3);
  EXPECT_EQ(comm_.slot_of(3), 2);
  communicator_testing::settle();
  // The final state arrives as a report from the chain, and the loop must run before the record is
  // removed. After that, slot 0 is free and id 4 gets it.
  closing->report(socket_state_disconnected);
  communicator_testing::settle();
  EXPECT_EQ(comm_.create_socket(stream_socket_options{}), 4);
  EXPECT_EQ(comm_.slot_of(4), 0);
  EXPECT_TRUE(calls.empty());
}

// A socket that fails with both readiness requests pending calls the
// reader (who then learns of the failure) and drops the writer.
TEST_F(Communicator2Registry, AFailureWakesTheReaderAndDropsTheWriter) {
  const i32 id = comm_.create_socket(stream_socket_options{});
  communicator_testing::scripted_socket* chain =
      comm_.script_chain(id, socket_state_connected, socket_state_disconnected);
  std::vector<int> readable, writable;
  ASSERT_TRUE(comm_.notify_can_read(id, counter(readable)));
  ASSERT_TRUE(comm_.notify_can_write(id, counter(writable)));
  // Both requests are outstanding at this point. One wake-up is enough to let the owner find the
  // failure, so the writer's callback is dropped.
  chain->report(socket_state_error);
  communicator_testing::settle();
  EXPECT_EQ(readable, std::vector<int>{id});
  EXPECT_TRUE(writable.empty());
  // The failed socket keeps its record and its id, so the owner can still ask for its state.
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_error);
}

// Adds a real loopback listener and a temporary folder for a hosts file, so names resolve without
// asking a DNS server.
class Communicator2Connect : public Communicator2Fixture {
 protected:
  // Names the hosts file gives 127.0.0.1.
  void use_hosts_file(const std::string& content) {
    const std::string path = folder_.path() + "/hosts";
    string text(string_const_ref(content.data(), static_cast<i32>(content.size())));
    ASSERT_TRUE(
        filesystem2::write_file(wstring::from_utf8(string_const_ref(path.data(), static_cast<i32>(path.size()))).ref(),
                                array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size())));
    // Must happen before connect, as the lookup started there is the one that needs the names.
    comm_.set_hosts_file(wstring::from_utf8(string_const_ref(path.data(), static_cast<i32>(path.size()))).ref());
  }

  // Pumps the loop until enough calls are recorded and returns false when patience runs out. It
  // accepts more calls than asked for, so tests compare the whole vector afterwards to catch an
  // extra one.
  bool wait_for(const std::vector<int>& calls, std::size_t count) {
    return message_loop::run_until([&] { return calls.size() >= count; }, kRegistryPatienceMs);
  }

  testing_support::temp_folder folder_;
  loopback_listener peer_;
};

TEST_F(Communicator2Connect, LooksUpThenConnectsByName) {
  // The file spells the name with capitals and the connect below uses lower case, so the match
  // must ignore case.
  use_hosts_file("127.0.0.1 Peer.Test\n");
  std::vector<int> connected;
  const i32 id = comm_.create_socket(stream_socket_options{});
  // True means that the attempt has started; the outcome comes later through the callback.
  ASSERT_TRUE(comm_.connect(id, named("peer.test", peer_.port()), counter(connected)));
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_looking_up);
  // A second connect while the lookup runs is refused.
  EXPECT_FALSE(comm_.connect(id, named("peer.test", peer_.port()), counter(connected)));
  ASSERT_TRUE(wait_for(connected, 1));
  // Exactly one entry: the refused second connect did not leave its callback behind.
  EXPECT_EQ(connected, std::vector<int>{id});
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_connected);
  address local;
  ASSERT_TRUE(comm_.get_local_host(id, local));
  EXPECT_EQ(local.ipv4, 0x7F000001u);
}

TEST_F(Communicator2Connect, ClosingDuringTheLookupForgetsTheSocket) {
  use_hosts_file("127.0.0.1 peer.test\n");
  std::vector<int> connected;
  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, named("peer.test", peer_.port()), counter(connected)));
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_looking_up);
  // Closing succeeds in the middle of a lookup and hides the id at once.
  EXPECT_TRUE(comm_.close_socket(id));
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_invalid);
  // Leaves time for the lookup to finish, so that a late result for the closed socket would show
  // up as a call.
  message_loop::pump_for(50);
  EXPECT_TRUE(connected.empty());
}

TEST_F(Communicator2Connect, ReadsWritesAndClosesInOrder) {
  std::vector<int> connected, readable;
  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, peer_.target(), counter(connected)));
  ASSERT_TRUE(wait_for(connected, 1));
  // Connecting and every write feed the random generator.
  const u32 pool_connected = comm_.entropy_pool();
  const u8 hello[] = {'h', 'i'};
  EXPECT_EQ(comm_.write(id, array_const_ref<u8>(hello, 1)), 1);
  EXPECT_EQ(comm_.write(id, array_const_ref<u8>(hello + 1, 1)), 1);
  // The pool position moves by one for each write and wraps at 32: starting from 31, the two
  // writes lead to 1.
  EXPECT_EQ(comm_.entropy_pool(), (pool_connected + 2) % 32);

  ASSERT_TRUE(comm_.notify_can_read(id, counter(readable)));
  const char reply[] = "ok";
  ASSERT_EQ(::send(peer_.connection(), reply, 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(wait_for(readable, 1));
  EXPECT_EQ(readable[0], id);
  // Readiness may come before the bytes: read until they are there.
  struct reading {
    scripted_communicator& comm;
    i32 id;
    std::vector<int>& readable;
    u8 got[8] = {};
    i32 total = 0;
    // Run as the loop's condition until both bytes are in. A read of 0 means nothing is there yet
    // and asks for readiness again; a negative result adds nothing and asks for nothing, so a
    // failed socket ends in the timeout.
    bool more() {
      // One byte at a time: reads into a 1-byte view never feed the
      // random generator.
      const i32 n = comm.read(id, array_ref<u8>(got + total, 1));
      if (n > 0) total += n;
      // The result is ignored because the condition may be evaluated again while an earlier
      // request is still pending.
      if (total < 2 && n == 0) (void)comm.notify_can_read(id, [this](int) { readable.push_back(0); });
      return total >= 2;
    }
  } state{comm_, id, readable};
  ASSERT_TRUE(message_loop::run_until([&state] { return state.more(); }, kRegistryPatienceMs));
  // Still two steps past the value after connecting: the one-byte reads added none.
  EXPECT_EQ(comm_.entropy_pool(), (pool_connected + 2) % 32);

  // Closing a connected socket shuts its sending side: the peer reads the
  // bytes and then the end of the stream.
  EXPECT_TRUE(comm_.close_socket(id));
  // The two separate writes arrive in order, and the read returns because the close ended the
  // stream.
  EXPECT_EQ(peer_.read_to_end(), "hi");
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_invalid);
}

// An owner waiting to read hears of the end of the connection.
TEST_F(Communicator2Connect, ThePeersEndWakesAPendingReader) {
  std::vector<int> connected, readable, writable;
  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, peer_.target(), counter(connected)));
  ASSERT_TRUE(wait_for(connected, 1));
  ASSERT_TRUE(comm_.notify_can_read(id, counter(readable)));
  peer_.close_connection();
  ASSERT_TRUE(wait_for(readable, 1));
  u8 got[4] = {};
  // A read of 0 can also mean that no bytes have come yet, so the state checked next is what tells
  // the end of the connection.
  EXPECT_EQ(comm_.read(id, array_ref<u8>(got, 4)), 0);
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_disconnected);
}

TEST_F(Communicator2Connect, AConstraintOutsideTheSocketsInterfaceFailsIt) {
  detector_->add("eth0", "192.0.2.10", interface_kind::cable);
  communicator2::event_subscription watcher(comm_);
  std::vector<int> told;
  // A subscriber hears of a change through a message it has set pending; the 1 is the value its
  // callback records.
  watcher.constraint_notifier.set_pending(make_auto<communicator2::notify_message>(counter(told), 1, ORV_HERE));

  std::vector<int> connected;
  const i32 id = comm_.create_socket(stream_socket_options{});
  ASSERT_TRUE(comm_.connect(id, peer_.target(), counter(connected)));
  ASSERT_TRUE(wait_for(connected, 1));
  ASSERT_EQ(comm_.get_socket_state(id), socket_state_connected);

  // The check runs inside this call: the socket is already in the error state on the next line,
  // before the loop has turned.
  comm_.set_interface_constraint(array<interface_kind>{interface_kind::cable});
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_error);
  error_stack failures;
  comm_.errors(id, failures);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_EQ(failures[0].domain, &socket_error::domain());
  EXPECT_EQ(failures[0].code, socket_error::unsatisfiable_interface_constraint);
  // The socket's sending side went down; the record stays until closed.
  EXPECT_EQ(peer_.read_to_end(), "");
  // Unlike the socket's failure, the notice to the subscriber goes through the loop and has to be
  // waited for.
  ASSERT_TRUE(wait_for(told, 1));
  EXPECT_EQ(comm_.get_socket_state(id), socket_state_error);
  // A failed socket still has to be closed by its owner, and closing it succeeds.
  EXPECT_TRUE(comm_.close_socket(id));
}

TEST_F(Communicator2Registry, ConstraintChangesReachSubscribersWithoutSockets) {
  communicator2::event_subscription first(comm_), second(comm_);
  std::vector<int> told;
  first.constraint_notifier.set_pending(make_auto<communicator2::notify_message>(counter(told), 1, ORV_HERE));
  second.constraint_notifier.set_pending(make_auto<communicator2::notify_message>(counter(told), 2, ORV_HERE));
  comm_.set_interface_constraint(array<interface_kind>{interface_kind::wifi});
  communicator_testing::settle();
  // Subscribers are told in the order in which they subscribed.
  EXPECT_EQ(told, (std::vector<int>{1, 2}));
  EXPECT_EQ(detector_->reads, 0);  // no socket: the interfaces are not read
}

TEST_F(Communicator2Registry, NetworkChangesReachEachSubscriberOnce) {
  std::vector<int> told;
  communicator2::event_subscription early(comm_);
  early.network_notifier.set_pending(make_auto<communicator2::notify_message>(counter(told), 1, ORV_HERE));
  detector_->change();
  communicator_testing::settle();
  // The first change used up the early subscriber's pending message, and it does not set another.
  EXPECT_EQ(told, std::vector<int>{1});

  // The change message is armed again; the early subscriber left nothing
  // pending, a later one did.
  communicator2::event_subscription late(comm_);
  late.network_notifier.set_pending(make_auto<communicator2::notify_message>(counter(told), 2, ORV_HERE));
  detector_->change();
  communicator_testing::settle();
  // The second change adds just the 2. A message that stayed pending after its first delivery
  // would give 1, 1, 2.
  EXPECT_EQ(told, (std::vector<int>{1, 2}));
  EXPECT_TRUE(detector_->enabled);
}

TEST_F(Communicator2Registry, DnsServersWithoutPortGetPort53) {
  // The first address is given without a port and the second with its own, so the default must
  // fill the gap and leave 5353 alone.
  comm_.set_dns_servers(array<address>{ipv4_at("127.0.0.1"), ipv4_at("127.0.0.2", 5353)});
  const array<address>& servers = comm_.dns_client().current_options().nameservers;
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(servers[0].port, 53);
  EXPECT_EQ(servers[1].port, 5353);
  // The list goes to the engine as well as to the communicator's own DNS client.
  EXPECT_EQ(engine_->dns_servers().size(), 2);
}

TEST_F(Communicator2Registry, TlsOptionsStartFromTheEnginesLists) {
  const tls_options& defaults = comm_.tls_options();
  // These are the protocol's wire numbers: 3,1 is TLS 1.0 and 3,3 is TLS 1.2.
  EXPECT_EQ(defaults.min_version, (tls_version{3, 1}));
  EXPECT_EQ(defaults.max_version, (tls_version{3, 3}));
  // The sizes pin the default lists, so adding or removing a suite or a curve there means changing
  // these numbers too.
  EXPECT_EQ(defaults.cipher_suites.size(), 32);
  EXPECT_EQ(defaults.elliptic_curves.size(), 14);
  EXPECT_EQ(defaults.min_rsa_modulus_size_in_bits, 1024u);
}

// ---------------------------------------------------------------------------
// Certificate decisions

class Communicator2Certificates : public Communicator2Fixture {
 protected:
  // Delivery is recorded apart from the answer; otherwise a callback that did not come would look
  // like a rejection.
  struct verdict {
    bool delivered = false;
    bool accepted = false;
    bool has_client_certificate = false;
  };

  // Asks the communicator about `chain` for `host` as a TLS socket does.
  verdict decide(const array<u8>& leaf, const char* host, bool client_certificate_requested = false,
                 const stream_socket_options& chosen = {}) {
    verdict seen;
    auto made = make_shared<certificate_async_operation::info>();
    made->remote_address = named(host, 443);
    made->certificate_chain = make_shared<array<array<u8>>>();
    // The chain is the leaf alone, without issuers, which suits the self-signed identities used
    // here.
    made->certificate_chain->push_back(leaf);
    made->client_certificate_requested = client_certificate_requested;
    made->completion_callback = [&seen](shared_ptr<certificate_async_operation::info> decided) {
      seen.delivered = true;
      seen.accepted = decided->accepted;
      seen.has_client_certificate = static_cast<bool>(decided->client_certificate);
    };
    certificate_verdict_holder holder;
    // The holder stays in scope through the wait below, until the decision has been delivered.
    holder.request(made, comm_.make_certificate_async_callback(chosen));
    EXPECT_TRUE(message_loop::run_until([&] { return seen.delivered; }, kRegistryPatienceMs));
    return seen;
  }

  // A store that trusts `pinned` as a TLS server certificate.
  static shared_ptr<shared_certificate_store> store_trusting(const array<u8>& pinned) {
    // Puts the certificate into the store kind for trusted TLS servers, so the leaf itself is
    // trusted rather than an issuer above it.
    auto made = make_shared<shared_certificate_store>();
    using public_key_cryptography::certificate_store;
    EXPECT_TRUE(
        made->store
            .get_or_create_store(certificate_store::kind_name(certificate_store::trusted_tls_server_certificates))
            .add_der(pinned.ref()));
    return made;
  }

  // An item with a label but no certificate bytes. That is enough here, as the tests look at
  // whether a client certificate is present, not at its content.
  static shared_ptr<const public_key_cryptography::pem::binary_data> some_pem() {
    auto made = make_shared<public_key_cryptography::pem::binary_data>();
    made->items.emplace_back().label = "CERTIFICATE";
    return made;
  }

  // Both identities carry the same host name and differ in their certificates. A rejected stranger
  // is thus refused for lack of trust, not for a wrong name.
  testing_support::self_signed_identity server_{"server.test"};
  testing_support::self_signed_identity stranger_{"server.test"};
};

TEST_F(Communicator2Certificates, EveryDecisionPath) {
  struct step {
    const char* what;
    bool with_store;
    int failed_callback;  // -1 none, 0 refuses, 1 accepts
    bool insecure_fallback;
    bool stranger;
    bool accepted;
    int failed_calls;
  };
  // The rows trace the order of decision. With a store, its acceptance is final and its rejection
  // passes to the callback; without a store, the callback decides, and the fallback counts when
  // there is no callback. The last row shows that the insecure fallback does not rescue a chain
  // the store has rejected.
  const step steps[] = {
      {"nothing vouches: rejected", false, -1, false, false, false, 0},
      {"the insecure test fallback accepts", false, -1, true, false, true, 0},
      {"no store: the callback accepts", false, 1, false, false, true, 1},
      {"no store: the callback refuses", false, 0, false, false, false, 1},
      {"the store accepts without the callback", true, 1, false, false, true, 0},
      {"the store rejects, the callback accepts", true, 1, false, true, true, 1},
      {"the store rejects, the callback refuses", true, 0, false, true, false, 1},
      {"the store rejects, no callback", true, -1, true, true, false, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    int failed_calls = 0;
    // The communicator is shared by all rows, so each row sets the store, the callback and the
    // fallback anew, clearing those it does without.
    comm_.set_certificate_store(s.with_store ? store_trusting(server_.der) : shared_ptr<shared_certificate_store>());
    if (s.failed_callback < 0) {
      comm_.set_certificate_verification_failed({});
    } else {
      // Copied into the callback by value, since this variable ends with the block while the
      // callback is used later.
      const bool answer = s.failed_callback == 1;
      comm_.set_certificate_verification_failed(
          [&failed_calls, answer](const address& remote, const array<array<u8>>& chain) {
            ++failed_calls;
            EXPECT_EQ(std_text(remote.host_name.ref()), "server.test");
            EXPECT_EQ(chain.size(), 1);
            return answer;
          });
    }
    comm_.set_certificate_fallback(s.insecure_fallback ? communicator2::certificate_fallback::accept_insecure
                                                       : communicator2::certificate_fallback::reject);
    const verdict seen = decide(s.stranger ? stranger_.der : server_.der, "server.test");
    EXPECT_TRUE(seen.delivered);
    EXPECT_EQ(seen.accepted, s.accepted);
    // Tells apart rows with the same verdict: an acceptance by the store leaves the count at 0,
    // one by the callback makes it 1.
    EXPECT_EQ(failed_calls, s.failed_calls);
  }
}

TEST_F(Communicator2Certificates, AnInstalledVerifierDecidesAlone) {
  int failed_calls = 0;
  // The store trusts this certificate and the callback would accept it too, so a rejection can
  // come from the verifier alone.
  comm_.set_certificate_store(store_trusting(server_.der));
  comm_.set_certificate_verification_failed([&failed_calls](const address&, const array<array<u8>>&) {
    ++failed_calls;
    return true;
  });
  comm_.set_certificate_verifier([](certificate_async_operation operation) { operation.complete(false); });
  EXPECT_FALSE(decide(server_.der, "server.test").accepted);
  // A verifier that lets the operation go undecided rejects.
  comm_.set_certificate_verifier([](certificate_async_operation) {});
  const verdict dropped = decide(server_.der, "server.test");
  EXPECT_TRUE(dropped.delivered);
  EXPECT_FALSE(dropped.accepted);
  // Neither rejection by the verifier was passed on to the failure callback.
  EXPECT_EQ(failed_calls, 0);
}

TEST_F(Communicator2Certificates, ClientCertificatesComeFromTheOptionsOrTheProvider) {
  // With the server trusted, the first three requests are accepted and differ in where a client
  // certificate could come from.
  comm_.set_certificate_store(store_trusting(server_.der));
  // Asked, none configured, no provider: accepted without one.
  verdict seen = decide(server_.der, "server.test", true);
  EXPECT_TRUE(seen.accepted);
  EXPECT_FALSE(seen.has_client_certificate);

  int provider_calls = 0;
  // Counts its calls, because the presence of a certificate alone does not show which source
  // supplied it.
  comm_.set_client_certificate_provider([&provider_calls](const address&) {
    ++provider_calls;
    return some_pem();
  });
  seen = decide(server_.der, "server.test", true);
  EXPECT_TRUE(seen.has_client_certificate);
  EXPECT_EQ(provider_calls, 1);

  stream_socket_options with_own;
  with_own.client_certificate = some_pem();
  seen = decide(server_.der, "server.test", true, with_own);
  EXPECT_TRUE(seen.has_client_certificate);
  // Still 1: the certificate in the socket's options was used and the provider was not asked.
  EXPECT_EQ(provider_calls, 1);

  // A rejected chain presents nothing.
  seen = decide(stranger_.der, "server.test", true);
  EXPECT_FALSE(seen.accepted);
  EXPECT_FALSE(seen.has_client_certificate);
  // The provider is still installed but was not asked, so the server's chain is judged before a
  // client certificate is looked for.
  EXPECT_EQ(provider_calls, 1);
}

}  // namespace
}  // namespace orv::network
