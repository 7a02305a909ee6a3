// Inflating one ZIP entry's DEFLATE data (1 MiB of text-like bytes, zlib
// level 6) with the ZIP reader's own decoder, window flushes and CRC-32
// included.
// peer: zlib 1.2.13 raw inflate() of the same stream into a 1 MiB buffer,
// plus crc32() of the output (what a zlib-based reader does).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "orv_zip_decoder.h"

namespace {

const std::string& plain() {
  static const std::string text = [] {
    std::mt19937 rng(3);
    const char* words[] = {"contact ", "call ", "ring ", "presence ", "available ", "away\n", "theme ", "42 "};
    std::string s;
    while (s.size() < (1u << 20)) s += words[rng() % 8];
    s.resize(1u << 20);
    return s;
  }();
  return text;
}

const std::string& compressed() {
  static const std::string stream = [] {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain().size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain().data()));
    z.avail_in = static_cast<uInt>(plain().size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  return stream;
}

u_long expected_crc() {
  return crc32(0, reinterpret_cast<const Bytef*>(plain().data()), static_cast<uInt>(plain().size()));
}

class counting_sink : public orv::zip::hidden::output_sink {
 public:
  bool accept(orv::array_const_ref<orv::u8> bytes) override {
    total += bytes.size();
    return true;
  }
  long total = 0;
};

void BM_ZipInflate(benchmark::State& state) {
  std::string data = compressed();
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    data = compressed();
    state.ResumeTiming();
    counting_sink sink;
    orv::zip::hidden::decoder decoder(
        orv::array_ref<orv::u8>(reinterpret_cast<orv::u8*>(data.data()), static_cast<orv::i32>(data.size())),
        orv::zip::hidden::decoder::method::deflated, sink);
    const bool ok = decoder.run();
    benchmark::DoNotOptimize(sink.total);
    if (!checked && (!ok || decoder.crc32() != expected_crc() || sink.total != static_cast<long>(plain().size()))) {
      state.SkipWithError("wrong output");
      return;
    }
    checked = true;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain().size()));
}
BENCHMARK(BM_ZipInflate);

void BM_ZlibInflate(benchmark::State& state) {
  const std::string& data = compressed();
  std::string out(plain().size(), '\0');
  bool checked = false;
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    const u_long crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    benchmark::DoNotOptimize(crc);
    if (!checked && (result != Z_STREAM_END || crc != expected_crc())) {
      state.SkipWithError("wrong output");
      return;
    }
    checked = true;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain().size()));
}
BENCHMARK(BM_ZlibInflate);

}  // namespace
