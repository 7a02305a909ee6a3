// ICE completion of a call with two streams (RTP and RTCP each) of host
// candidates on 127.0.0.1: the time from the start of the checks until both
// agents have concluded every stream, two session agents over real media
// sockets beside two libnice agents in one process. Our agent paces one
// check per stream every 200 ms, as the session's tick does, so libnice is
// faster by design; the goal is completion under one second.
// peer: libnice agent to agent
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Rtp_SessionIceDoubles.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"

#if defined(SIPLIB_BENCH_LIBNICE)
#include <agent.h>
#endif

namespace {

namespace ice = orv::network::ice;
using orv::network::address;

// A port of 127.0.0.1 the system just gave out and took back; the three
// above it are usually free as well (two streams, RTP and RTCP).
orv::u16 benchIceFreePorts() {
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(holder);
  return ntohs(local.sin_port);
}

void BM_IceCompletionOurs(benchmark::State& state) {
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  orv::random::uniform::generator random{5};
  std::mutex randomLock;
  Rtp::Private::UdpSocketContext context;
  context.socketLayer = &layer;
  context.random = &random;
  context.randomLock = &randomLock;
  const address loopback = address::parse("127.0.0.1", 0);
  for (auto _ : state) {
    Rtp::Testing::IcePeer a(context, loopback, benchIceFreePorts(), 2);
    Rtp::Testing::IcePeer b(context, loopback, benchIceFreePorts(), 2);
    if (!orv::message_loop::run_until(orv::callback<bool()>([&] { return a.gathered() && b.gathered(); }), 5000)) {
      state.SkipWithError("gathering did not finish");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    Rtp::Testing::iceSetUp(a, b, ice::role::controlling);
    Rtp::Testing::iceSetUp(b, a, ice::role::controlled);
    a.startPacing();
    b.startPacing();
    const bool done = orv::message_loop::run_until(orv::callback<bool()>([&] {
                                                     return a.agent().state() == ice::check_list_state::completed &&
                                                            b.agent().state() == ice::check_list_state::completed;
                                                   }),
                                                   10000);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Checked once per run: a fast wrong answer must not win.
    if (!done || a.agent().streams().size() != 2 || !a.stream(1).selectedRtcp ||
        !(a.stream(0).selectedRtp->remote->address == b.stream(0).selectedRtp->local->address)) {
      state.SkipWithError("the agents did not conclude on the same pairs");
      return;
    }
  }
}
BENCHMARK(BM_IceCompletionOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

#if defined(SIPLIB_BENCH_LIBNICE)

struct BenchNiceSide {
  NiceAgent* agent = nullptr;
  guint streams[2] = {};
  int ready = 0;
};

void benchNiceState(NiceAgent*, guint, guint, guint state, gpointer data) {
  if (state == NICE_COMPONENT_STATE_READY) ++static_cast<BenchNiceSide*>(data)->ready;
}

void benchNiceReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

void benchNiceGathered(NiceAgent*, guint, gpointer data) { ++*static_cast<int*>(data); }

void BM_IceCompletionLibnice(benchmark::State& state) {
  GMainContext* context = g_main_context_new();
  for (auto _ : state) {
    BenchNiceSide sides[2];
    int gathered = 0;
    for (int s = 0; s < 2; ++s) {
      sides[s].agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
      g_object_set(sides[s].agent, "controlling-mode", s == 0, "upnp", FALSE, "ice-tcp", FALSE, NULL);
      NiceAddress local;
      nice_address_init(&local);
      nice_address_set_from_string(&local, "127.0.0.1");
      nice_agent_add_local_address(sides[s].agent, &local);
      g_signal_connect(sides[s].agent, "component-state-changed", G_CALLBACK(benchNiceState), &sides[s]);
      g_signal_connect(sides[s].agent, "candidate-gathering-done", G_CALLBACK(benchNiceGathered), &gathered);
      for (int i = 0; i < 2; ++i) {
        sides[s].streams[i] = nice_agent_add_stream(sides[s].agent, 2);
        for (guint c = 1; c <= 2; ++c) {
          nice_agent_attach_recv(sides[s].agent, sides[s].streams[i], c, context, benchNiceReceive, nullptr);
        }
        nice_agent_gather_candidates(sides[s].agent, sides[s].streams[i]);
      }
    }
    while (gathered < 4) g_main_context_iteration(context, TRUE);
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < 2; ++s) {
      BenchNiceSide& ours = sides[s];
      BenchNiceSide& theirs = sides[1 - s];
      for (int i = 0; i < 2; ++i) {
        gchar* ufrag = nullptr;
        gchar* password = nullptr;
        nice_agent_get_local_credentials(theirs.agent, theirs.streams[i], &ufrag, &password);
        nice_agent_set_remote_credentials(ours.agent, ours.streams[i], ufrag, password);
        g_free(ufrag);
        g_free(password);
        for (guint c = 1; c <= 2; ++c) {
          GSList* candidates = nice_agent_get_local_candidates(theirs.agent, theirs.streams[i], c);
          nice_agent_set_remote_candidates(ours.agent, ours.streams[i], c, candidates);
          g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        }
      }
    }
    const auto deadline = start + std::chrono::seconds(10);
    while ((sides[0].ready < 4 || sides[1].ready < 4) && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, TRUE);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const bool done = sides[0].ready >= 4 && sides[1].ready >= 4;
    for (BenchNiceSide& side : sides) g_object_unref(side.agent);
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (!done) {
      state.SkipWithError("libnice did not complete");
      break;
    }
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_IceCompletionLibnice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

#endif

}  // namespace
