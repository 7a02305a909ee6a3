// Differential fuzz target of the ZIP reader's DEFLATE decoder against
// zlib's raw inflate (RFC 1951), the input being a raw DEFLATE stream.
// Properties: whatever zlib decodes completely, ours decodes to the same
// bytes. Ours may accept more, in the ways its header states: distances
// before the first byte copy zeros, incomplete code sets fail only when a
// missing code is met, the stream may end inside the zero bits it peeks
// past the input, and bytes after the final block are ignored.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orv_fuzz_check.h"
#include "orv_zip_decoder.h"

namespace {

constexpr size_t kLimit = size_t{1} << 16;  // enough for any seed; keeps each run fast

class collecting_sink final : public orv::zip::hidden::output_sink {
 public:
  std::string bytes;
  bool accept(orv::array_const_ref<orv::u8> more) override {
    if (bytes.size() + static_cast<size_t>(more.size()) > kLimit) return false;
    bytes.append(reinterpret_cast<const char*>(more.data()), static_cast<size_t>(more.size()));
    return true;
  }
};

// zlib's verdict: true when the stream ended (Z_STREAM_END) within the limit.
bool zlib_inflate(const uint8_t* data, size_t size, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.resize(kLimit);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<orv::u8> copy(data, data + size);  // the decoder works in place
  collecting_sink sink;
  orv::zip::hidden::decoder ours(orv::array_ref<orv::u8>(copy.data(), static_cast<orv::i32>(copy.size())),
                                 orv::zip::hidden::decoder::method::deflated, sink);
  const bool ours_ok = ours.run();
  std::string reference;
  if (!zlib_inflate(data, size, reference)) return 0;
  ORV_FUZZ_CHECK(ours_ok);
  ORV_FUZZ_CHECK(sink.bytes == reference);
  return 0;
}
