#include "orv_zip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "orv_hash_crc32.h"

namespace orv::zip::hidden {
namespace {

// Collects the output, refusing everything beyond `limit` bytes.
class collecting_sink : public output_sink {
 public:
  explicit collecting_sink(std::size_t limit = 1u << 26) : limit_(limit) {}
  bool accept(array_const_ref<u8> bytes) override {
    if (bytes_.size() + static_cast<std::size_t>(bytes.size()) > limit_) return false;
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    ++calls_;
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  int calls() const { return calls_; }

 private:
  std::size_t limit_;
  std::string bytes_;
  int calls_ = 0;
};

struct decoded {
  bool ok;
  std::string bytes;
  u32 crc;
};

decoded inflate_raw(std::string stream, decoder::method how = decoder::method::deflated) {
  collecting_sink sink;
  decoder d(array_ref<u8>(reinterpret_cast<u8*>(stream.data()), static_cast<i32>(stream.size())), how, sink);
  const bool ok = d.run();
  return {ok, sink.bytes(), d.crc32()};
}

u32 crc_of(const std::string& s) {
  return hash::crc32::of(array_const_ref<u8>(reinterpret_cast<const u8*>(s.data()), static_cast<i32>(s.size())));
}

// Raw DEFLATE (no wrapper) by zlib, the reference encoder.
std::string zlib_deflate(const std::string& data, int level, int strategy, int memory_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memory_level, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string sample(std::size_t size, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    if (rng() % 4 == 0 && s.size() > 300) {
      // Repeat an earlier run: matches at all distances.
      const std::size_t from = rng() % s.size();
      s += s.substr(from, 3 + rng() % 250);
    } else {
      s += static_cast<char>('a' + rng() % static_cast<unsigned>(alphabet));
    }
  }
  s.resize(size);
  return s;
}

TEST(ZipDecoder, MatchesZlibAcrossLevelsAndStrategies) {
  const std::vector<std::string> inputs = {
      "", "a", std::string(100000, 'x'), sample(70000, 1, 4), sample(100000, 2, 26), sample(40000, 3, 256)};
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    for (const int level : {0, 1, 2, 4, 6, 9}) {
      for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        SCOPED_TRACE(testing::Message() << "input " << n << " level " << level << " strategy " << strategy);
        const decoded out = inflate_raw(zlib_deflate(inputs[n], level, strategy, level == 1 ? 1 : 8));
        ASSERT_TRUE(out.ok);
        ASSERT_EQ(out.bytes, inputs[n]);
        EXPECT_EQ(out.crc, crc_of(inputs[n]));
      }
    }
  }
}

TEST(ZipDecoder, StoredDataPassesThroughTheWindow) {
  const std::string data = sample(100000, 4, 256);
  collecting_sink sink;
  std::string copy = data;
  decoder d(array_ref<u8>(reinterpret_cast<u8*>(copy.data()), static_cast<i32>(copy.size())), decoder::method::stored,
            sink);
  ASSERT_TRUE(d.run());
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(sink.calls(), 4);  // three full windows and the rest
  EXPECT_EQ(d.crc32(), crc_of(data));
}

// Writes bit fields least significant bit first, and Huffman codes from
// their most significant bit, as RFC 1951 3.1.1 packs them.
class bit_writer {
 public:
  void bits(u32 value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(u32 value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1);
  }
  void bytes(const std::string& raw) {
    while (used_ != 0) put(0);
    out_ += raw;
  }
  std::string finish() {
    while (used_ != 0) put(0);
    return out_;
  }

 private:
  void put(u32 bit) {
    if (used_ == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  int used_ = 0;
};

std::string stored_block(bool final_block, const std::string& data) {
  bit_writer w;
  w.bits(final_block ? 1 : 0, 1);
  w.bits(0, 2);
  const auto n = static_cast<u32>(data.size());
  w.bytes(
      std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(~n), static_cast<char>(~n >> 8)});
  w.bytes(data);
  return w.finish();
}

// A dynamic block of literals only: 'a' and the end code have one-bit codes
// and the one distance code has length 0 (RFC 1951 3.2.7).
std::string literal_only_dynamic_block(int count_of_a) {
  bit_writer w;
  w.bits(1, 1);   // BFINAL
  w.bits(2, 2);   // dynamic
  w.bits(0, 5);   // HLIT: 257 codes
  w.bits(0, 5);   // HDIST: 1 code
  w.bits(14, 4);  // HCLEN: 18 code-length code lengths
  // Code-length code: 18 -> "0", 0 -> "10", 1 -> "11".
  const int order_lengths[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (const int l : order_lengths) w.bits(static_cast<u32>(l), 3);
  auto zeros = [&](int n) {  // n in 11..138
    w.code(0, 1);
    w.bits(static_cast<u32>(n - 11), 7);
  };
  zeros(97);     // 0-96
  w.code(3, 2);  // 97 'a': length 1
  zeros(138);    // 98-235
  zeros(20);     // 236-255
  w.code(3, 2);  // 256: length 1
  w.code(2, 2);  // the distance code: length 0
  for (int i = 0; i < count_of_a; ++i) w.code(0, 1);
  w.code(1, 1);  // end of block
  return w.finish();
}

TEST(ZipDecoder, HandMadeBlocks) {
  const std::string big = sample(65535, 5, 256);
  struct block_case {
    const char* what;
    std::string stream;
    bool ok;
    std::string output;
  };
  bit_writer before_start;  // fixed codes: length 3 at distance 1 before any byte, then 'A'
  before_start.bits(1, 1);
  before_start.bits(1, 2);
  before_start.code(1, 7);           // 257: length 3
  before_start.code(0, 5);           // distance 1
  before_start.code(0x30 + 'A', 8);  // literal 'A'
  before_start.code(0, 7);           // end of block
  const block_case cases[] = {
      {"stored 65535 then an empty final stored block", stored_block(false, big) + stored_block(true, ""), true, big},
      {"distance before the first byte copies zeros", before_start.finish(), true, std::string(3, '\0') + "A"},
      {"literals only, no distance codes", literal_only_dynamic_block(5), true, "aaaaa"},
      {"block type 3", std::string("\x07\x00", 2), false, ""},
      {"287 literal/length codes", std::string("\xf5\x00\x00\x00", 4), false, ""},
      {"truncated stored block", stored_block(true, "hello").substr(0, 8), false, ""},
      {"no input", "", false, ""},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.what);
    const decoded out = inflate_raw(c.stream);
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out.bytes, c.output);
    }
  }
}

TEST(ZipDecoder, LiteralOnlyBlockFailsWhenADistanceIsUsed) {
  // A literal table with one length code (257) and no distance code: the
  // data sends that length, whose distance cannot be decoded.
  bit_writer w;
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(0, 5);
  w.bits(0, 5);
  w.bits(14, 4);
  const int order_lengths[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (const int l : order_lengths) w.bits(static_cast<u32>(l), 3);
  w.code(0, 1);
  w.bits(138 - 11, 7);  // 0-137
  w.code(0, 1);
  w.bits(118 - 11, 7);  // 138-255
  w.code(3, 2);         // 256: length 1
  w.code(3, 2);         // 257: length 1
  w.code(2, 2);         // no distance code
  w.code(1, 1);         // 257: a length, whose distance cannot be decoded
  w.code(0, 1);
  EXPECT_FALSE(inflate_raw(w.finish()).ok);
}

// zlib's raw inflate of a whole stream; false when it fails.
bool zlib_inflate(const std::string& stream, std::string& out, std::size_t limit) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  out.resize(limit);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

// RFC 1951 3.2.4: NLEN is LEN's one's complement. A stored block where it is
// not is damaged; both decoders refuse it, whichever NLEN bit is wrong.
TEST(ZipDecoder, StoredBlockWhoseNlenIsNotTheComplementIsRefused) {
  const std::string good = stored_block(true, "hello");
  std::string reference;
  ASSERT_TRUE(inflate_raw(good).ok);
  ASSERT_TRUE(zlib_inflate(good, reference, 64));
  for (const std::size_t at : {std::size_t{3}, std::size_t{4}}) {  // the two NLEN bytes follow the header byte and LEN
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
      EXPECT_FALSE(inflate_raw(damaged).ok);
      EXPECT_FALSE(zlib_inflate(damaged, reference, 64));
    }
  }
}

// Damaged streams under the sanitizers: no fault, and whenever both
// decoders accept a stream they produce the same bytes.
TEST(ZipDecoder, DamagedStreamsDecodeLikeZlibOrFail) {
  std::mt19937 rng(7);
  const std::vector<std::string> streams = {zlib_deflate(sample(20000, 8, 26), 9, Z_DEFAULT_STRATEGY),
                                            zlib_deflate(sample(5000, 9, 256), 6, Z_FIXED),
                                            zlib_deflate(sample(30000, 10, 3), 1, Z_RLE)};
  int both_accepted = 0;
  std::string reference;
  for (int round = 0; round < 1500; ++round) {
    std::string damaged = streams[static_cast<std::size_t>(round) % streams.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] ^= static_cast<char>(1u << (rng() % 8));
    if (rng() % 5 == 0) damaged.resize(rng() % damaged.size());
    collecting_sink sink(1 << 20);
    decoder d(array_ref<u8>(reinterpret_cast<u8*>(damaged.data()), static_cast<i32>(damaged.size())),
              decoder::method::deflated, sink);
    const bool ours = d.run();
    if (ours && zlib_inflate(damaged, reference, 1 << 20)) {
      ++both_accepted;
      ASSERT_EQ(sink.bytes(), reference) << "round " << round;
    }
  }
  EXPECT_GT(both_accepted, 0);
}

TEST(ZipDecoder, EncryptedDataShorterThanItsHeaderIsReadAsStored) {
  collecting_sink sink;
  std::string tiny = "abc";
  decoder t(array_ref<u8>(reinterpret_cast<u8*>(tiny.data()), 3), decoder::method::stored, sink);
  t.decrypt(array_const_ref<u8>(reinterpret_cast<const u8*>("pw"), 2));
  ASSERT_TRUE(t.run());
  EXPECT_EQ(sink.bytes(), "abc");
}

TEST(ZipDecoder, SinkRefusalStopsDecoding) {
  const std::string data = sample(100000, 11, 26);
  std::string stream = zlib_deflate(data, 6, Z_DEFAULT_STRATEGY);
  collecting_sink sink(40000);
  decoder d(array_ref<u8>(reinterpret_cast<u8*>(stream.data()), static_cast<i32>(stream.size())),
            decoder::method::deflated, sink);
  EXPECT_FALSE(d.run());
  EXPECT_EQ(sink.bytes(), data.substr(0, 32768));
}

TEST(ZipDecoder, HuffmanTables) {
  huffman_table t;
  const u8 none[4] = {0, 0, 0, 0};
  EXPECT_FALSE(t.build(none, 9));
  const u8 oversubscribed[3] = {1, 1, 1};
  EXPECT_FALSE(t.build(oversubscribed, 9));
  const u8 incomplete[2] = {2, 2};  // two of four codes
  ASSERT_TRUE(t.build(incomplete, 9));
  EXPECT_EQ(t.root_bits, 2);  // lowered to the longest code
  int valid = 0;
  for (const auto& s : t.slots) valid += s.kind == huffman_table::symbol ? 1 : 0;
  EXPECT_EQ(valid, 2);
  const u8 single_long[1] = {12};
  ASSERT_TRUE(t.build(single_long, 7));
  EXPECT_EQ(t.root_bits, 12);  // raised to the shortest code
}

}  // namespace
}  // namespace orv::zip::hidden
