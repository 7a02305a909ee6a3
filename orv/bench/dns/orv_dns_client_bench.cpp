// The DNS client's A look-ups against dnsmasq on loopback, answered from the
// client's cache and from the wire.
// peer: c-ares (ares_query on one channel), the same questions to the same
// dnsmasq. c-ares 1.18 keeps no answer cache, so its wire figure is also the
// one to set beside our cached look-ups.
//
// The benchmark starts dnsmasq itself (dnsmasq-base) on 127.0.0.1 with a
// free port, off the benchmark's own CPUs where it can, and ends it by its
// process id at exit. The wire names have a TTL of 0, so every look-up of
// ours goes to the server; a batch asks distinct names at once (equal names
// would be merged into one transaction).
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_low_latency_communicator.h"

namespace {

using namespace orv;
using namespace orv::network;

constexpr int kMaxBatch = 16;
constexpr u32 kCachedAddress = 0xC0000201;  // 192.0.2.1
constexpr u32 kWireAddress = 0xC0000202;    // 192.0.2.2
constexpr int kWaitMs = 5000;

std::string wire_name(int i) { return "wire" + std::to_string(i) + ".bench.test"; }

u16 free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  close(fd);
  return ntohs(local.sin_port);
}

// One c-ares channel asking 127.0.0.1:port.
class ares_channel_holder {
 public:
  explicit ares_channel_holder(u16 port) {
    ares_options options{};
    options.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH;
    options.ednspsz = 1410;  // what our queries advertise
    options.timeout = kWaitMs;
    options.tries = 1;
    if (ares_init_options(&channel_, &options,
                          ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
      std::fprintf(stderr, "ares_init_options failed\n");
      std::exit(1);
    }
    const std::string server = "127.0.0.1:" + std::to_string(port);
    if (ares_set_servers_ports_csv(channel_, server.c_str()) != ARES_SUCCESS) {
      std::fprintf(stderr, "ares_set_servers_ports_csv failed\n");
      std::exit(1);
    }
  }
  ~ares_channel_holder() { ares_destroy(channel_); }
  ares_channel_holder(const ares_channel_holder&) = delete;
  ares_channel_holder& operator=(const ares_channel_holder&) = delete;

  struct answer {
    int pending = 0;
    int failures = 0;
    u32 first = 0;
  };

  void ask(const std::string& name, answer& into) {
    ++into.pending;
    ares_query(
        channel_, name.c_str(), 1 /* C_IN */, 1 /* T_A */,
        [](void* arg, int status, int, unsigned char* packet, int size) {
          answer& a = *static_cast<answer*>(arg);
          --a.pending;
          hostent* host = nullptr;
          if (status != ARES_SUCCESS || ares_parse_a_reply(packet, size, &host, nullptr, nullptr) != ARES_SUCCESS ||
              host->h_addr_list[0] == nullptr) {
            ++a.failures;
          } else {
            u32 network_order = 0;
            __builtin_memcpy(&network_order, host->h_addr_list[0], 4);
            a.first = ntohl(network_order);
          }
          if (host != nullptr) ares_free_hostent(host);
        },
        &into);
  }

  // Runs the channel until every question of `a` has ended.
  void wait(answer& a) {
    while (a.pending > 0) {
      fd_set reads;
      fd_set writes;
      FD_ZERO(&reads);
      FD_ZERO(&writes);
      const int count = ares_fds(channel_, &reads, &writes);
      timeval limit{};
      timeval* left = ares_timeout(channel_, nullptr, &limit);
      select(count, &reads, &writes, nullptr, left);
      ares_process(channel_, &reads, &writes);
    }
  }

 private:
  ares_channel channel_ = nullptr;
};

// dnsmasq for the whole run: started on first use, ended at exit.
class dnsmasq_server {
 public:
  static dnsmasq_server& get() {
    static dnsmasq_server server;
    return server;
  }
  u16 port() const { return port_; }
  ~dnsmasq_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  dnsmasq_server() : port_(free_udp_port()) {
    std::vector<std::string> args = {"dnsmasq",
                                     "-k",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "-C",
                                     "/dev/null",
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-facility=/dev/null",
                                     "--local-ttl=0",
                                     "--host-record=cached.bench.test,192.0.2.1,600"};
    for (int i = 0; i < kMaxBatch; ++i) args.push_back("--host-record=" + wire_name(i) + ",192.0.2.2");
    cpu_set_t ours;
    CPU_ZERO(&ours);
    sched_getaffinity(0, sizeof ours, &ours);
    pid_ = fork();
    if (pid_ == 0) {
      // Off the benchmark's CPUs when there are others.
      cpu_set_t others;
      CPU_ZERO(&others);
      for (int c = 0; c < CPU_SETSIZE && c < sysconf(_SC_NPROCESSORS_ONLN); ++c) {
        if (!CPU_ISSET(c, &ours)) CPU_SET(c, &others);
      }
      if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      std::perror("dnsmasq");
      _exit(127);
    }
    // Ready once it answers.
    ares_channel_holder probe(port_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      ares_channel_holder::answer a;
      probe.ask("cached.bench.test", a);
      probe.wait(a);
      if (a.failures == 0) return;
      usleep(50000);
    }
    std::fprintf(stderr, "dnsmasq did not answer on port %u\n", port_);
    std::exit(1);
  }

  u16 port_ = 0;
  pid_t pid_ = -1;
};

struct ares_library {
  ares_library() { ares_library_init(ARES_LIB_INIT_ALL); }
  ~ares_library() { ares_library_cleanup(); }
};

void BM_CaresLookups(benchmark::State& state) {
  static ares_library library;
  const int batch = static_cast<int>(state.range(0));
  ares_channel_holder channel(dnsmasq_server::get().port());
  std::vector<std::string> names;
  for (int i = 0; i < batch; ++i) names.push_back(wire_name(i));
  ares_channel_holder::answer checked;
  channel.ask(names[0], checked);
  channel.wait(checked);
  if (checked.failures != 0 || checked.first != kWireAddress) state.SkipWithError("c-ares: wrong answer");
  for (auto _ : state) {
    ares_channel_holder::answer a;
    for (const std::string& name : names) channel.ask(name, a);
    channel.wait(a);
    if (a.failures != 0) state.SkipWithError("c-ares: a look-up failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CaresLookups)->Arg(1)->Arg(kMaxBatch)->UseRealTime();

// Our client: range(0) the batch, range(1) 1 for the cached name.
void BM_OurLookups(benchmark::State& state) {
  static ares_library library;  // the server probe uses c-ares
  const int batch = static_cast<int>(state.range(0));
  const bool cached = state.range(1) != 0;
  const u16 port = dnsmasq_server::get().port();
  message_loop loop;
  {
    low_latency::platform::communicator sockets;
    dns::client resolver(sockets);
    dns::client::options options;
    address server;
    server.ipv4 = 0x7F000001;
    server.port = port;
    options.nameservers.push_back(server);
    resolver.set_options(options);
    std::vector<std::string> names;
    for (int i = 0; i < batch; ++i) names.push_back(cached ? std::string("cached.bench.test") : wire_name(i));
    int pending = 0;
    int failures = 0;
    u32 first = 0;
    std::vector<auto_ptr<handle>> handles;
    const auto ask_all = [&] {
      handles.clear();
      for (const std::string& name : names) {
        ++pending;
        auto_ptr<dns::request> question = make_auto<dns::request>();
        question->name = name.c_str();
        handles.push_back(resolver.query_a(
            std::move(question), dns::client::result_callback<dns::a::record>(
                                     [&](auto_ptr<dns::request>, auto_ptr<array<dns::a::record>> found) {
                                       --pending;
                                       if (!found || found->empty()) {
                                         ++failures;
                                       } else {
                                         first = (*found)[0].address;
                                       }
                                     })));
      }
      if (!message_loop::run_until([&] { return pending == 0; }, kWaitMs)) ++failures;
    };
    ask_all();  // also fills the cache
    if (failures != 0 || first != (cached ? kCachedAddress : kWireAddress)) state.SkipWithError("ours: wrong answer");
    for (auto _ : state) {
      ask_all();
      if (failures != 0) state.SkipWithError("ours: a look-up failed");
    }
    handles.clear();
  }
  message_loop::pump_for(20);  // drop the closed sockets' queued notifications
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OurLookups)
    ->ArgNames({"batch", "cached"})
    ->Args({1, 0})
    ->Args({kMaxBatch, 0})
    ->Args({1, 1})
    ->Args({kMaxBatch, 1})
    ->UseRealTime();

}  // namespace
