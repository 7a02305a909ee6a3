// The HTTP body decoders on bodies already received: a 4 MiB body in
// chunked framing (8 KiB chunks), and a gzip body that inflates to 4 MiB of
// text, each read through a 64 KiB buffer.
// peer: chunked: http-parser 2.9 (http_parser_execute, its body callback
// copying into the same buffer); gzip: zlib's inflate (window bits 47) into
// the same buffer, the call our decoder wraps.
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv_http_memory_source.h"
#include "orv_http_transfer_decoder.h"
#include "orv_zlib.h"

namespace {

using namespace orv;
using namespace orv::network::http;

// Measures decoding alone: the wire bytes are built once in memory and decoded again in every
// iteration. chunked_wire() and gzip_wire() both encode plain_body(), so the expected result is
// known: kBodyBytes bytes that end in the text's last byte. decode_ours() drives our decoders
// through drain(), while the peers call their library directly. The totals are overwritten in each
// iteration, so the check after the loop covers the last one.
constexpr size_t kBodyBytes = 4 << 20;
constexpr size_t kChunkBytes = 8 << 10;
constexpr int kBufferBytes = 64 << 10;

const std::string& plain_body() {
  static const std::string body = [] {
    std::string text;
    // About 70,000 lines reach 4 MiB. i * 7919 is int arithmetic and would overflow past i =
    // 271,181, which limits how far kBodyBytes can grow.
    for (int i = 0; text.size() < kBodyBytes; ++i) {
      text += "{\"id\":" + std::to_string(i) + ",\"name\":\"contact " + std::to_string(i * 7919 % 100003) +
              "\",\"presence\":\"available\"},\n";
    }
    // The last line may overshoot, so it is cut to make the length exactly kBodyBytes, which the
    // checks compare with.
    text.resize(kBodyBytes);
    return text;
  }();
  return body;
}

const std::string& chunked_wire() {
  static const std::string wire = [] {
    const std::string& body = plain_body();
    std::string out;
    char size[16];
    // 4 MiB gives 512 chunks, each framed as "2000", CRLF, 8192 bytes, CRLF; the size is
    // hexadecimal. min() covers a shorter last chunk should the sizes stop dividing evenly.
    for (size_t at = 0; at < body.size(); at += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, body.size() - at);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size;
      out.append(body, at, n);
      out += "\r\n";
    }
    return out + "0\r\n\r\n";
  }();
  return wire;
}

const std::string& gzip_wire() {
  static const std::string wire = [] {
    const std::string& body = plain_body();
    zlib::deflater deflater(zlib::deflate_options{zlib::deflate_options::gzip_format, 6});
    std::string out(body.size(), '\0');
    array_const_ref<u8> input(reinterpret_cast<const u8*>(body.data()), static_cast<i32>(body.size()));
    array_ref<u8> window(reinterpret_cast<u8*>(out.data()), static_cast<i32>(out.size()));
    (void)deflater.process(input, window);
    (void)deflater.finish(window);
    // window has shrunk to the room left over, so this keeps just the compressed bytes.
    out.resize(out.size() - static_cast<size_t>(window.size()));
    return out;
  }();
  return wire;
}

array_const_ref<u8> bytes_of(const std::string& text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

// Reads the whole body; the byte count and a sample for the result check.
size_t drain(transfer_decoder& decoder, std::vector<u8>& buffer, u8& last) {
  size_t total = 0;
  // A result of zero or less ends the loop for a finished body and a failure alike, so
  // is_end_of_body() tells them apart below; a failure returns 0 and misses the caller's check.
  for (i32 n; (n = decoder.read(array_ref<u8>(buffer.data(), kBufferBytes))) > 0;) {
    total += static_cast<size_t>(n);
    last = buffer[static_cast<size_t>(n) - 1];
  }
  return decoder.is_end_of_body() ? total : 0;
}

// Decodes `wire` with the decoder `make` builds over it, once per iteration.
template <class Make>
void decode_ours(benchmark::State& state, const std::string& wire, const network::http::message& head, Make make) {
  orv_fuzz::http_memory_source source(bytes_of(wire), static_cast<i32>(wire.size()));
  const transfer_context context{"GET", &head, "bench"};
  std::vector<u8> buffer(kBufferBytes);
  size_t total = 0;
  u8 last = 0;
  for (auto _ : state) {
    // The previous iteration read the source to its end, and a decoder carries the state of one
    // body, so each pass rewinds and builds a new one. That construction is part of the measured
    // time.
    source.rewind();
    auto_ptr<transfer_decoder> decoder = make(source, context);
    total = drain(*decoder, buffer, last);
  }
  if (total != kBodyBytes || last != static_cast<u8>(plain_body().back())) state.SkipWithError("wrong result");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

void BM_ChunkedDecode_Ours(benchmark::State& state) {
  network::http::message head;
  head.start_line[1] = "200";
  decode_ours(state, chunked_wire(), head, [](transfer_source& source, const transfer_context& context) {
    return auto_ptr<transfer_decoder>(new transfer_decoder_chunked2(source, context));
  });
}
BENCHMARK(BM_ChunkedDecode_Ours);

struct peer_body {
  u8* buffer;
  size_t filled = 0;
  size_t total = 0;
  u8 last = 0;
  bool complete = false;
};

// Copies the body into the 64 KiB buffer as a reader would, wrapping round.
int peer_on_body(http_parser* p, const char* at, size_t n) {
  auto* body = static_cast<peer_body*>(p->data);
  while (n > 0) {
    // filled stays below kBufferBytes, so room is never 0 and the loop ends. With filled at 60,000
    // and n at 8,192, 5,536 bytes go to the end of the buffer and 2,656 to its start.
    const size_t room = std::min(n, static_cast<size_t>(kBufferBytes) - body->filled);
    std::memcpy(body->buffer + body->filled, at, room);
    body->filled = (body->filled + room) % kBufferBytes;
    body->total += room;
    body->last = static_cast<u8>(at[room - 1]);
    at += room;
    n -= room;
  }
  return 0;
}
int peer_on_message_complete(http_parser* p) {
  static_cast<peer_body*>(p->data)->complete = true;
  return 0;
}

void BM_ChunkedDecode_HttpParser(benchmark::State& state) {
  // http-parser learns of the chunked framing from the header, so a head goes in front; its bytes
  // are parsed but not counted in the throughput.
  const std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_wire();
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_body = peer_on_body;
  settings.on_message_complete = peer_on_message_complete;
  std::vector<u8> buffer(kBufferBytes);
  peer_body result{buffer.data()};
  for (auto _ : state) {
    result = peer_body{buffer.data()};
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = &result;
    const size_t used = http_parser_execute(&parser, &settings, message.data(), message.size());
    benchmark::DoNotOptimize(used);
  }
  if (!result.complete || result.total != kBodyBytes || result.last != static_cast<u8>(plain_body().back())) {
    state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_ChunkedDecode_HttpParser);

void BM_GzipDecode_Ours(benchmark::State& state) {
  // Content-Length counts the bytes on the wire, so it is the compressed size, not 4 MiB.
  const std::string length = std::to_string(gzip_wire().size());
  network::http::message head;
  head.start_line[1] = "200";
  head.headers.push_back(header{"Content-Length", string_const_ref(length.data(), static_cast<i32>(length.size()))});
  decode_ours(state, gzip_wire(), head, [](transfer_source& source, const transfer_context& context) {
    // The decoders are stacked: the deflate decoder takes its compressed input from the identity
    // decoder handed to it.
    return auto_ptr<transfer_decoder>(new transfer_decoder_deflate(
        auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, context)), context, i64{1} << 30));
  });
}
BENCHMARK(BM_GzipDecode_Ours);

void BM_GzipDecode_Zlib(benchmark::State& state) {
  const std::string& wire = gzip_wire();
  std::vector<u8> buffer(kBufferBytes);
  size_t total = 0;
  u8 last = 0;
  for (auto _ : state) {
    z_stream stream{};
    inflateInit2(&stream, 47);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
    stream.avail_in = static_cast<uInt>(wire.size());
    total = 0;
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = buffer.data();
      stream.avail_out = kBufferBytes;
      result = inflate(&stream, Z_SYNC_FLUSH);
      const size_t n = kBufferBytes - stream.avail_out;
      total += n;
      // A call may produce nothing, and buffer[n - 1] would then be out of range.
      if (n > 0) last = buffer[n - 1];
    }
    inflateEnd(&stream);
    // A stream that stopped early or failed must not pass on its byte count alone.
    if (result != Z_STREAM_END) total = 0;
  }
  if (total != kBodyBytes || last != static_cast<u8>(plain_body().back())) state.SkipWithError("wrong result");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_GzipDecode_Zlib);

}  // namespace
