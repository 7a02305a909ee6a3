// MSRP packets as the shared connection handles them: a buffer of SENDs
// with 2048-byte bodies cut into packets (findPacketEnd) and read
// (Message::parse), and one such SEND written (writeMessage).
// peer: none packaged (Debian 12 has no MSRP library); the reading is
// measured beside a memmem scan of the same bytes for the end lines, the
// least any framing must do. Each run checks its result once (packets and
// body bytes read, bytes written).
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "Msrp_Message.h"

namespace {

using namespace Msrp::Core;

constexpr int kPackets = 64;
constexpr int kBodyBytes = 2048;

orv::auto_ptr<Request> benchSend(int index) {
  orv::auto_ptr<Request> send = newRequest("SEND");
  (void)parsePath("msrps://relay.example.com:2855;tcp msrp://192.0.2.9:7000/s8Fq2kd93Lz0pQ1a;tcp", send->toPath);
  (void)parsePath("msrp://192.0.2.1:40000/a9Lm3PqR7sT2uV4w;tcp", send->fromPath);
  send->messageId = newMessageId();
  send->successReport = ReportPolicy::Yes;
  send->byteRange = {1 + static_cast<orv::i64>(index) * kBodyBytes, (1 + static_cast<orv::i64>(index)) * kBodyBytes,
                     static_cast<orv::i64>(kPackets) * kBodyBytes};
  send->continuation = index + 1 == kPackets ? Continuation::Last : Continuation::More;
  (void)send->contentType.parse("text/plain;charset=utf-8");
  send->body.assign('a' + static_cast<char>(index % 26), kBodyBytes);
  return send;
}

const orv::string& sendBuffer() {
  static const orv::string buffer = [] {
    orv::string text;
    for (int i = 0; i < kPackets; ++i) writeMessage(*benchSend(i), text);
    return text;
  }();
  return buffer;
}

void BM_MsrpReadSends(benchmark::State& state) {
  const orv::string& buffer = sendBuffer();
  int packets = 0;
  orv::i64 bodyBytes = 0;
  for (auto _ : state) {
    packets = 0;
    bodyBytes = 0;
    orv::i32 offset = 0;
    while (offset < buffer.size()) {
      const orv::string_const_ref rest = buffer.ref().sub(offset);
      const orv::i32 length = findPacketEnd(rest);
      if (length == 0) break;
      orv::auto_ptr<Message> message = Message::parse(rest.sub(0, length));
      if (!message) break;
      bodyBytes += message->asRequest()->body.size();
      ++packets;
      offset += length;
    }
    benchmark::DoNotOptimize(bodyBytes);
  }
  if (packets != kPackets || bodyBytes != static_cast<orv::i64>(kPackets) * kBodyBytes) {
    state.SkipWithError("the SENDs did not read back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
}
BENCHMARK(BM_MsrpReadSends);

// The baseline: only the end lines found, nothing read.
void BM_MemmemEndLines(benchmark::State& state) {
  const orv::string& buffer = sendBuffer();
  int found = 0;
  for (auto _ : state) {
    found = 0;
    const char* at = buffer.data();
    const char* end = buffer.data() + buffer.size();
    while (const void* hit = memmem(at, static_cast<size_t>(end - at), "\r\n-------", 9)) {
      at = static_cast<const char*>(hit) + 9;
      const void* lineEnd = memmem(at, static_cast<size_t>(end - at), "\r\n", 2);
      if (lineEnd == nullptr) break;
      at = static_cast<const char*>(lineEnd) + 2;
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != kPackets) state.SkipWithError("end lines missed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
}
BENCHMARK(BM_MemmemEndLines);

void BM_MsrpWriteSend(benchmark::State& state) {
  const orv::auto_ptr<Request> send = benchSend(3);
  orv::string out;
  for (auto _ : state) {
    out.resize(0);
    writeMessage(*send, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (findPacketEnd(out) != out.size()) state.SkipWithError("the SEND does not frame");
}
BENCHMARK(BM_MsrpWriteSend);

}  // namespace
