// SIP messages read into trees, and read and printed again.
// peers: libosip2 (osip_message_parse into a fresh osip_message_t, headers
// parsed into typed structures; osip_message_to_str) and sofia-sip
// (msg_make with the SIP class: every known header parsed into its typed
// structure; msg_as_string). Ours: the message reader over one datagram,
// building the tree with every header parsed by the header table, and the
// printer. The same four messages (testdata/sip-bench): an INVITE with SDP,
// a 200 OK with Record-Route, a REGISTER with Digest credentials and a NOTIFY
// with a dialog-info body. Items are messages; parsing includes releasing
// the result, on every side.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include <fstream>
#include <iterator>
#include <string>

#include "orv_sip_printer.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv::network::sip;
using namespace orv::network::sip::layer::message;

std::string load(const char* name) {
  std::ifstream file(std::string(ORV_TESTDATA_DIR "/sip-bench/") + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::string& message(int index) {
  static const std::string texts[] = {load("invite.sip"), load("ok.sip"), load("register.sip"), load("notify.sip")};
  return texts[index];
}

orv::string_const_ref view(const std::string& text) {
  return orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()));
}

// The Call-ID every message carries, to check each side once.
const char* const kCallIds[] = {"a84b4c76e66710@pc33.atlanta.example.com", "a84b4c76e66710@pc33.atlanta.example.com",
                                "843817637684230@998sdasdh09", "1jjt9c5bnh0t7b0ll4ae@192.0.2.4"};

void set_label(benchmark::State& state) {
  static const char* const names[] = {"invite", "ok", "register", "notify"};
  state.SetLabel(names[state.range(0)]);
}

// One message read as a datagram by a reader kept between iterations; null
// when the reader refused it.
orv::auto_ptr<raw_message> read_once(reader& in, received_queue& out, const std::string& text) {
  in.reset();
  if (!in.feed(out, view(text))) return orv::auto_ptr<raw_message>();
  return out.pop();
}

// A parsed libosip2 message, or null when it refused the text.
osip_message_t* osip_parse(const std::string& text) {
  static const bool ready = parser_init() == 0;
  (void)ready;
  osip_message_t* parsed = nullptr;
  osip_message_init(&parsed);
  if (osip_message_parse(parsed, text.data(), text.size()) == 0) return parsed;
  osip_message_free(parsed);
  return nullptr;
}

// A parsed sofia-sip message, or null when it refused the text.
msg_t* sofia_parse(const std::string& text) {
  msg_t* parsed = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
  const sip_t* sip = sip_object(parsed);
  if (sip != nullptr && sip->sip_call_id != nullptr && sip->sip_error == nullptr) return parsed;
  msg_destroy(parsed);
  return nullptr;
}

// The end of a run: the check of what one side read, the label, the count.
void finish(benchmark::State& state, const std::string& seen, bool printed) {
  const char* call_id = kCallIds[state.range(0)];
  if (printed ? seen.find(call_id) == std::string::npos : seen != call_id) state.SkipWithError("wrong Call-ID");
  set_label(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_OrvSipParse(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  reader in(framing::datagram);
  received_queue out;
  std::string call_id;
  for (auto _ : state) {
    orv::auto_ptr<raw_message> parsed = read_once(in, out, text);
    if (!parsed || !parsed->tree) return state.SkipWithError("ill-formed");
    benchmark::DoNotOptimize(parsed.get());
    if (call_id.empty()) {
      const orv::stable_string& id = parsed->tree->child(names::headers).child("Call-ID").data;
      call_id.assign(id.data(), static_cast<std::size_t>(id.size()));
    }
  }
  finish(state, call_id, false);
}

void BM_OrvSipParsePrint(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  reader in(framing::datagram);
  received_queue out;
  orv::string printed;
  for (auto _ : state) {
    orv::auto_ptr<raw_message> parsed = read_once(in, out, text);
    if (!parsed || !parsed->tree) return state.SkipWithError("ill-formed");
    print_message(printed, *parsed->tree, print_options{});
    benchmark::DoNotOptimize(printed.data());
  }
  finish(state, std::string(printed.data(), static_cast<std::size_t>(printed.size())), true);
}

void BM_Libosip2Parse(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  std::string call_id;
  for (auto _ : state) {
    osip_message_t* parsed = osip_parse(text);
    if (parsed == nullptr) return state.SkipWithError("rejected");
    benchmark::DoNotOptimize(parsed);
    if (call_id.empty()) {
      char* id = nullptr;
      osip_call_id_to_str(osip_message_get_call_id(parsed), &id);
      call_id = id;
      osip_free(id);
    }
    osip_message_free(parsed);
  }
  finish(state, call_id, false);
}

void BM_Libosip2ParsePrint(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  std::string printed;
  for (auto _ : state) {
    osip_message_t* parsed = osip_parse(text);
    if (parsed == nullptr) return state.SkipWithError("rejected");
    char* out = nullptr;
    size_t length = 0;
    osip_message_to_str(parsed, &out, &length);
    benchmark::DoNotOptimize(out);
    if (printed.empty()) printed.assign(out, length);
    osip_free(out);
    osip_message_free(parsed);
  }
  finish(state, printed, true);
}

void BM_SofiaSipParse(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  std::string call_id;
  for (auto _ : state) {
    msg_t* parsed = sofia_parse(text);
    if (parsed == nullptr) return state.SkipWithError("rejected");
    benchmark::DoNotOptimize(parsed);
    if (call_id.empty()) call_id = sip_object(parsed)->sip_call_id->i_id;
    msg_destroy(parsed);
  }
  finish(state, call_id, false);
}

void BM_SofiaSipParsePrint(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  std::string printed;
  for (auto _ : state) {
    msg_t* parsed = sofia_parse(text);
    if (parsed == nullptr) return state.SkipWithError("rejected");
    size_t length = 0;
    char* out = msg_as_string(msg_home(parsed), parsed, nullptr, 0, &length);
    benchmark::DoNotOptimize(out);
    if (printed.empty() && out != nullptr) printed.assign(out, length);
    su_free(msg_home(parsed), out);
    msg_destroy(parsed);
  }
  finish(state, printed, true);
}

BENCHMARK(BM_OrvSipParse)->DenseRange(0, 3);
BENCHMARK(BM_Libosip2Parse)->DenseRange(0, 3);
BENCHMARK(BM_SofiaSipParse)->DenseRange(0, 3);
BENCHMARK(BM_OrvSipParsePrint)->DenseRange(0, 3);
BENCHMARK(BM_Libosip2ParsePrint)->DenseRange(0, 3);
BENCHMARK(BM_SofiaSipParsePrint)->DenseRange(0, 3);

}  // namespace
