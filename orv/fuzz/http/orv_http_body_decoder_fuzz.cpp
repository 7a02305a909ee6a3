// Fuzzes the body decoders with what a server sends after the head. The
// first byte picks the framing (chunked, gzip over a Content-Length, gzip
// over chunked), the read buffer size and a split point; the rest is the
// body. Properties: the chunked decoder's result does not depend on how the
// bytes were split between reads; no decoder hands out more than its cap,
// reports the end and an error together, or hands out bytes after the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orv_fuzz_check.h"
#include "orv_http_memory_source.h"
#include "orv_http_transfer_decoder.h"

using namespace orv;
using namespace orv::network::http;

namespace {

constexpr i64 kDecodedCap = 1 << 20;

struct outcome {
  std::string body;
  bool failed = false;
  bool ended = false;
};

outcome decode(u8 mode, array_const_ref<u8> body, i32 split, i32 buffer_size) {
  network::http::message head;
  head.start_line[1] = "200";
  const std::string length = std::to_string(body.size());
  if (mode == 0 || mode == 2) head.headers.push_back(header{"Transfer-Encoding", "chunked"});
  if (mode == 1) head.headers.push_back(header{"Content-Length", string_const_ref(length.data(), static_cast<i32>(length.size()))});
  orv_fuzz::http_memory_source source(body, split);
  const transfer_context context{"GET", &head, "fuzz"};
  auto_ptr<transfer_decoder> decoder;
  if (mode == 0 || mode == 2) {
    decoder = auto_ptr<transfer_decoder>(new transfer_decoder_chunked2(source, context));
  } else {
    decoder = auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, context));
  }
  if (mode != 0) decoder = auto_ptr<transfer_decoder>(new transfer_decoder_deflate(std::move(decoder), context, kDecodedCap));
  outcome out;
  std::string buffer(static_cast<size_t>(buffer_size), '\0');
  for (;;) {
    const i32 n = decoder->read(array_ref<u8>(reinterpret_cast<u8*>(buffer.data()), buffer_size));
    if (n < 0) {
      out.failed = true;
      ORV_FUZZ_CHECK(decoder->has_failed());
      ORV_FUZZ_CHECK(decoder->read(array_ref<u8>(reinterpret_cast<u8*>(buffer.data()), buffer_size)) == -1);
      break;
    }
    ORV_FUZZ_CHECK(n <= buffer_size);
    out.body.append(buffer.data(), static_cast<size_t>(n));
    ORV_FUZZ_CHECK(static_cast<i64>(out.body.size()) <= kDecodedCap);
    if (n > 0) continue;
    if (decoder->is_end_of_body()) {
      out.ended = true;
      ORV_FUZZ_CHECK(decoder->read(array_ref<u8>(reinterpret_cast<u8*>(buffer.data()), buffer_size)) == 0);
      break;
    }
    if (!source.arrive()) break;
  }
  ORV_FUZZ_CHECK(!(out.failed && out.ended));
  if (mode == 0) ORV_FUZZ_CHECK(out.body.size() <= static_cast<size_t>(body.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const u8 control = data[0];
  const u8 mode = control % 3;
  const i32 buffer_size = 1 + (control / 3) % 16 * 97;
  const array_const_ref<u8> body(data + 1, static_cast<i32>(size - 1));
  const i32 split = static_cast<i32>(data[1]) * body.size() / 256;
  const outcome split_reads = decode(mode, body, split, buffer_size);
  if (mode == 0) {
    const outcome one_read = decode(mode, body, body.size(), buffer_size);
    ORV_FUZZ_CHECK(one_read.failed == split_reads.failed && one_read.ended == split_reads.ended);
    ORV_FUZZ_CHECK(one_read.failed || one_read.body == split_reads.body);
  }
  return 0;
}
