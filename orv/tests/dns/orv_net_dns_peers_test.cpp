// The DNS client against real servers on loopback: dnsmasq, a scripted
// server that forges answers, and a delegation tree on port 53 inside a
// network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_test_files.h"
#include "orv_test_network_namespace.h"
#include "orv_test_support.h"

namespace orv::network::dns {
namespace {

using testing::peer_process;
using testing_support::std_text;

// Answers arrive from another process: wait in real time, generously.
constexpr u32 kPatienceMs = 10000;
// Peers start slowly on a busy machine (Python takes seconds to import).
constexpr int kStartMs = 30000;

std::string server_script() {
  return std::string(ORV_TESTDATA_DIR) + "/../tools/dns_test_server.py";
}

template <class Record>
struct outcome {
  bool done = false;
  bool has_records = false;
  std::vector<Record> records;
};

template <class Record, class Query>
outcome<Record> resolve(const char* name, Query query) {
  outcome<Record> seen;
  auto_ptr<request> asked = make_auto<request>();
  asked->name = name;
  auto_ptr<handle> pending =
      query(std::move(asked), client::result_callback<Record>([&](auto_ptr<request>, auto_ptr<array<Record>> found) {
              seen.done = true;
              seen.has_records = static_cast<bool>(found);
              if (found) seen.records.assign(found->begin(), found->end());
            }));
  EXPECT_TRUE(message_loop::run_until([&] { return seen.done; }, kPatienceMs)) << name;
  return seen;
}

outcome<a::record> resolve_a(client& resolver, const char* name) {
  return resolve<a::record>(name, [&](auto_ptr<request>&& r, client::result_callback<a::record> done) {
    return resolver.query_a(std::move(r), std::move(done));
  });
}

std::string ipv4_text_of(const outcome<a::record>& seen) {
  return seen.records.empty() ? std::string() : std_text(ipv4_to_text(seen.records[0].address).ref());
}

// Runs `body` with a client on real sockets. Afterwards the loop runs once
// more, so that the socket notifications still queued for the closed
// sockets are dropped before the loop goes.
template <class Body>
void with_client(const client::options& options, Body body) {
  message_loop loop;
  {
    low_latency::platform::communicator sockets;
    client resolver(sockets);
    resolver.set_options(options);
    body(resolver);
  }
  message_loop::pump_for(50);
}

client::options servers_at(u16 port) {
  client::options options;
  address server;
  server.ipv4 = 0x7F000001;
  server.port = port;
  options.nameservers.push_back(server);
  return options;
}

// Starts dnsmasq on 127.0.0.1:`port` (UDP and TCP) with the given records.
void start_dnsmasq(peer_process& server, const testing_support::temp_folder& folder, u16 port,
                   const std::vector<std::string>& records) {
  if (!testing::has_program("dnsmasq")) ORV_MISSING_TOOL("dnsmasq");
  ASSERT_NE(port, 0) << "no free port";
  std::vector<std::string> argv = {"dnsmasq",
                                   "-k",
                                   "--port=" + std::to_string(port),
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "-C",
                                   "/dev/null",
                                   "--user=root",
                                   "--pid-file=" + folder.path() + "/dnsmasq.pid",
                                   "--log-facility=-",
                                   "--log-queries",
                                   "--local-ttl=60"};
  argv.insert(argv.end(), records.begin(), records.end());
  ASSERT_TRUE(server.start(argv));
  ASSERT_NE(server.wait_for_line("started, version", kStartMs), "") << "dnsmasq did not start";
}

// SRV records of one name, enough that their answer outgrows the payload
// size our queries advertise: over UDP dnsmasq sends a part with TC=1, over
// TCP all of them.
constexpr int kBigSrvCount = 30;
constexpr const char* kBigSrvName = "_sip._tcp.big.test";

std::string big_srv_target(int i) {
  return "target-" + std::to_string(i) + "-with-a-label-long-enough-to-fill-the-answer.big.test";
}

std::vector<std::string> big_srv_records() {
  std::vector<std::string> records;
  for (int i = 0; i < kBigSrvCount; ++i) {
    records.push_back(std::string("--srv-host=") + kBigSrvName + "," + big_srv_target(i) + ",5060,10," +
                      std::to_string(i));
  }
  return records;
}

outcome<srv::record> resolve_srv(client& resolver, const char* name) {
  return resolve<srv::record>(name, [&](auto_ptr<request>&& r, client::result_callback<srv::record> d) {
    return resolver.query_srv(std::move(r), std::move(d));
  });
}

// Whether `seen` holds exactly the big SRV set.
void expect_big_srv_set(const outcome<srv::record>& seen) {
  std::vector<std::string> targets;
  for (const srv::record& each : seen.records) targets.push_back(std_text(each.target));
  std::vector<std::string> expected;
  for (int i = 0; i < kBigSrvCount; ++i) expected.push_back(big_srv_target(i));
  ASSERT_EQ(targets.size(), expected.size());
  std::sort(targets.begin(), targets.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
}

TEST(DnsPeers, AnswersFromDnsmasq) {
  testing_support::temp_folder folder;
  const u16 port = testing::free_port();
  peer_process server;
  start_dnsmasq(server, folder, port,
                {"--host-record=host.test.example,192.0.2.10,2001:db8::10",
                 "--srv-host=_sip._udp.test.example,host.test.example,5060,10,20",
                 "--srv-host=_sip._udp.test.example,backup.test.example,5062,20,0",
                 "--naptr-record=test.example,10,50,S,SIP+D2U,,_sip._udp.test.example",
                 "--cname=www.test.example,host.test.example"});
  if (HasFatalFailure() || IsSkipped()) return;

  with_client(servers_at(port), [&](client& resolver) {
    const outcome<a::record> host = resolve_a(resolver, "host.test.example");
    EXPECT_EQ(ipv4_text_of(host), "192.0.2.10");
    ASSERT_FALSE(host.records.empty());
    EXPECT_EQ(host.records[0].ttl, 60000);
    EXPECT_EQ(ipv4_text_of(resolve_a(resolver, "WWW.test.example")), "192.0.2.10");  // through the CNAME

    const outcome<aaaa::record> v6 =
        resolve<aaaa::record>("host.test.example", [&](auto_ptr<request>&& r, client::result_callback<aaaa::record> d) {
          return resolver.query_aaaa(std::move(r), std::move(d));
        });
    ASSERT_EQ(v6.records.size(), 1u);
    EXPECT_EQ(std_text(ipv6_to_text(v6.records[0].address).ref()), "2001:DB8:0:0:0:0:0:10");

    const outcome<srv::record> srvs = resolve_srv(resolver, "_sip._udp.test.example");
    ASSERT_EQ(srvs.records.size(), 2u);
    EXPECT_EQ(std_text(srvs.records[0].target), "host.test.example");
    EXPECT_EQ(srvs.records[0].port, 5060);
    EXPECT_EQ(srvs.records[1].priority, 20);

    const outcome<naptr::record> naptrs =
        resolve<naptr::record>("test.example", [&](auto_ptr<request>&& r, client::result_callback<naptr::record> d) {
          return resolver.query_naptr(std::move(r), std::move(d));
        });
    ASSERT_EQ(naptrs.records.size(), 1u);
    EXPECT_EQ(std_text(naptrs.records[0].protocol), "SIP");
    ASSERT_EQ(naptrs.records[0].resolution_services.size(), 1);
    EXPECT_EQ(std_text(naptrs.records[0].resolution_services[0]), "D2U");
    EXPECT_EQ(std_text(naptrs.records[0].replacement), "_sip._udp.test.example");

    const outcome<a::record> missing = resolve_a(resolver, "missing.test.example");
    EXPECT_FALSE(missing.has_records);
  });
}

// RFC 7766 section 5: an answer that does not fit the UDP payload comes with
// TC=1; the client asks the same server again over TCP and gets all of it.
TEST(DnsPeers, TruncatedAnswerComesWholeOverTcp) {
  testing_support::temp_folder folder;
  const u16 port = testing::free_port();
  peer_process server;
  start_dnsmasq(server, folder, port, big_srv_records());
  if (HasFatalFailure() || IsSkipped()) return;
  with_client(servers_at(port), [&](client& resolver) { expect_big_srv_set(resolve_srv(resolver, kBigSrvName)); });
}

// A server that truncates but whose TCP fails (refused, or closed without an
// answer) counts as failed: the next server answers, over TCP as well; with
// no other server the look-up ends with nothing.
TEST(DnsPeers, FailedTcpFailsOverToTheNextServer) {
  if (!testing::has_program("python3")) ORV_MISSING_TOOL("python3");
  testing_support::temp_folder folder;
  const u16 port = testing::free_port();
  peer_process good;
  start_dnsmasq(good, folder, port, big_srv_records());
  if (HasFatalFailure() || IsSkipped()) return;

  const char* modes[] = {"refuse", "close"};
  std::vector<std::unique_ptr<peer_process>> truncators;
  for (const char* mode : modes) {
    truncators.push_back(std::make_unique<peer_process>());
    ASSERT_TRUE(
        truncators.back()->start({"python3", server_script(), "--port", "0", "--role", "truncate", "--tcp", mode}));
  }
  for (std::size_t i = 0; i < truncators.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    const std::string ready = truncators[i]->wait_for_line("ready ", kStartMs);
    ASSERT_NE(ready, "");
    const u16 bad_port = static_cast<u16>(std::stoi(ready.substr(ready.find("ready ") + 6)));
    client::options both = servers_at(bad_port);
    both.nameservers.push_back(servers_at(port).nameservers[0]);
    with_client(both, [&](client& resolver) { expect_big_srv_set(resolve_srv(resolver, kBigSrvName)); });
    with_client(servers_at(bad_port), [&](client& resolver) {
      const outcome<srv::record> seen = resolve_srv(resolver, kBigSrvName);
      EXPECT_TRUE(seen.done);
      EXPECT_FALSE(seen.has_records);
    });
  }
}

TEST(DnsPeers, ForgedAnswersAreIgnored) {
  if (!testing::has_program("python3")) ORV_MISSING_TOOL("python3");
  peer_process server;
  ASSERT_TRUE(server.start({"python3", server_script(), "--port", "0", "--role", "spoof"}));
  const std::string ready = server.wait_for_line("ready ", kStartMs);
  ASSERT_NE(ready, "");
  with_client(servers_at(static_cast<u16>(std::stoi(ready.substr(ready.find("ready ") + 6)))), [&](client& resolver) {
    // Each forgery comes first and names 192.0.2.66; the true answer follows.
    for (const char* name :
         {"wrongport.spoof.test", "wrongquestion.spoof.test", "qr0.spoof.test", "wrongid.spoof.test"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ipv4_text_of(resolve_a(resolver, name)), "192.0.2.1");
    }
    // A label holding "." could pass for the asked name; a CNAME target that
    // only reads on past RDLENGTH could lead elsewhere: both give nothing.
    for (const char* name : {"dotlabel.spoof.test", "rdlength.spoof.test"}) {
      SCOPED_TRACE(name);
      const outcome<a::record> seen = resolve_a(resolver, name);
      EXPECT_FALSE(seen.has_records);
    }
  });
}

TEST(DnsPeers, IteratesFromTheRootsWithinBailiwick) {
  if (!testing::has_program("python3")) ORV_MISSING_TOOL("python3");
  const std::string script = server_script();
  const std::string missing = testing_support::run_in_network_namespace({"ip link set lo up"}, [&] {
    struct role {
      const char* address;
      const char* name;
    };
    const role roles[] = {{"127.0.0.2", "root"}, {"127.0.0.3", "zone"}, {"127.0.0.4", "zone"}, {"127.0.0.9", "liar"}};
    std::vector<std::unique_ptr<peer_process>> servers;
    // Start them all, then wait: each takes a while to start.
    for (const role& r : roles) {
      servers.push_back(std::make_unique<peer_process>());
      ASSERT_TRUE(servers.back()->start({"python3", script, "--address", r.address, "--port", "53", "--role", r.name}));
    }
    for (auto& server : servers) ASSERT_NE(server->wait_for_line("ready ", kStartMs), "");
    client::options roots;
    address root;
    root.ipv4 = 0x7F000002;
    root.port = 53;
    roots.root_hints.push_back(root);
    with_client(roots, [&](client& resolver) {
      EXPECT_EQ(ipv4_text_of(resolve_a(resolver, "www.zone.test")), "192.0.2.33");
      // The glue for ns.other.test (127.0.0.9, the liar) lies outside
      // outglue.test: the client looks the name up instead.
      EXPECT_EQ(ipv4_text_of(resolve_a(resolver, "www.outglue.test")), "192.0.2.44");
    });
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

}  // namespace
}  // namespace orv::network::dns
