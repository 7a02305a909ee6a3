// The transfer decoders over a scripted connection: bodies split at every
// point and read through small buffers decode the same; malformed and
// hostile bodies fail with their texts (bad chunk sizes, an endless
// chunk-size line, a body cut inside or between chunks, a gzip bomb, a
// Content-Length that contradicts the compressed stream); responses without
// a body; readiness arrives from a posted message and dies with the decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_http_transfer_decoder.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_zlib.h"

namespace orv::network::http {
namespace {

using testing_support::std_text;

// Bytes arriving in segments: read() hands out the current segment and
// answers 0 once it is used up, until the test moves to the next one. After
// the last segment the peer has closed (or not, as chosen).
class decoder_script_source final : public transfer_source {
 public:
  decoder_script_source(std::vector<std::string> segments, bool closes) : segments_(std::move(segments)), closes_(closes) {}

  i32 read(array_ref<u8> buffer) override {
    if (index_ >= segments_.size()) return 0;
    const std::string& segment = segments_[index_];
    const size_t n = std::min(segment.size() - offset_, static_cast<size_t>(buffer.size()));
    std::memcpy(buffer.data(), segment.data() + offset_, n);
    offset_ += n;
    return static_cast<i32>(n);
  }
  u32 socket_state() override {
    const bool drained = index_ >= segments_.size() ||
                         (index_ + 1 == segments_.size() && offset_ == segments_[index_].size());
    return closes_ && drained ? socket_closed_by_peer : socket_connected;
  }
  bool notify_can_read(callback<void()> ready) override {
    ready_ = std::move(ready);
    return true;
  }
  void cancel_notify_can_read() override { ready_ = nullptr; }

  bool next_segment() {
    if (index_ + 1 >= segments_.size()) return false;
    ++index_;
    offset_ = 0;
    return true;
  }
  // The socket became readable.
  void fire() {
    callback<void()> ready = std::move(ready_);
    if (ready) ready();
  }
  bool armed() const { return static_cast<bool>(ready_); }

 private:
  std::vector<std::string> segments_;
  bool closes_;
  size_t index_ = 0;
  size_t offset_ = 0;
  callback<void()> ready_;
};

struct decoder_outcome {
  std::string body;
  bool ended = false;
  std::string errors;  // every error note, "|" between them
};

decoder_outcome decoder_read_all(transfer_decoder& decoder, decoder_script_source& source, i32 buffer_size) {
  decoder_outcome out;
  std::vector<u8> buffer(static_cast<size_t>(buffer_size));
  for (i32 guard = 0; guard < 1000000; ++guard) {
    const i32 n = decoder.read(array_ref<u8>(buffer.data(), buffer_size));
    if (n < 0) {
      for (const error_stack::entry& e : decoder.errors().entries()) out.errors += std_text(e.note) + "|";
      return out;
    }
    if (n > 0) {
      out.body.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
      continue;
    }
    if (decoder.is_end_of_body()) {
      out.ended = true;
      return out;
    }
    if (!source.next_segment()) return out;  // stalled: waits for bytes that never come
  }
  ADD_FAILURE() << "decoder does not progress";
  return out;
}

message decoder_head(const char* status, std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  message m;
  m.start_line[0] = "HTTP/1.1";
  m.start_line[1] = status;
  for (const auto& [name, value] : headers) m.headers.push_back(header{name, value});
  return m;
}

std::string decoder_compress(const std::string& plain, u32 format) {
  zlib::deflater deflater(zlib::deflate_options{format, 6});
  std::string out(plain.size() + 1024, '\0');
  array_const_ref<u8> input(reinterpret_cast<const u8*>(plain.data()), static_cast<i32>(plain.size()));
  array_ref<u8> window(reinterpret_cast<u8*>(out.data()), static_cast<i32>(out.size()));
  EXPECT_EQ(deflater.process(input, window), zlib::deflater::compressing);
  EXPECT_EQ(deflater.finish(window), zlib::deflater::finished);
  out.resize(out.size() - static_cast<size_t>(window.size()));
  return out;
}

std::string decoder_chunked_wire(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Every way of cutting `wire` in two, read through buffers of 1, 5 and 4096
// bytes, gives the same result.
template <class Make>
void decoder_expect_every_split(const std::string& wire, bool closes, Make make, const std::string& body,
                             const std::string& error) {
  for (size_t split = 0; split <= wire.size(); ++split) {
    for (const i32 buffer_size : {1, 5, 4096}) {
      SCOPED_TRACE(testing::Message() << "split " << split << " buffer " << buffer_size);
      decoder_script_source source({wire.substr(0, split), wire.substr(split)}, closes);
      auto decoder = make(source);
      const decoder_outcome got = decoder_read_all(*decoder, source, buffer_size);
      if (error.empty()) {
        EXPECT_EQ(got.errors, "");
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.body, body);
      } else {
        EXPECT_NE(got.errors.find(error), std::string::npos) << got.errors;
      }
    }
  }
}

TEST(HttpTransferDecoder, ChunkedBodiesAndErrors) {
  const message head = decoder_head("200", {{"Transfer-Encoding", "chunked"}});
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  struct chunked_case {
    std::string wire;
    bool closes;
    std::string body;
    std::string error;
  };
  const chunked_case cases[] = {
      {"1A;name=value\r\n" + letters + "\r\n0\r\n\r\n", false, letters, ""},
      {"3\r\nabc\r\n+2\r\nde\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", false, "abcde", ""},
      {"3 \r\nabc\r\n0\r\n\r\n", false, "", "Ill-formed chunk size."},
      {"3\r\nabcX\r\n0\r\n\r\n", false, "", "Ill-formed chunk."},
      {"100000000\r\n", false, "", "Ill-formed chunk size."},
      // Cut inside a chunk, and after a whole chunk before the last one:
      // both are cut bodies.
      {"5\r\nab", true, "", "Unexpected end of stream."},
      {"3\r\nabc\r\n", true, "", "Unexpected end of stream."},
      {"3\r\nabc\r\n0\r\n", true, "", "Unexpected end of stream."},
  };
  for (const chunked_case& c : cases) {
    SCOPED_TRACE(c.wire);
    decoder_expect_every_split(
        c.wire, c.closes,
        [&](decoder_script_source& source) {
          return auto_ptr<transfer_decoder>(new transfer_decoder_chunked2(source, {"GET", &head, "test"}));
        },
        c.body, c.error);
  }
}

TEST(HttpTransferDecoder, EndlessChunkSizeLineIsRefused) {
  const message head = decoder_head("200", {{"Transfer-Encoding", "chunked"}});
  decoder_script_source source({std::string(1 << 20, '1')}, false);
  transfer_decoder_chunked2 decoder(source, {"GET", &head, "test"});
  const decoder_outcome got = decoder_read_all(decoder, source, 4096);
  EXPECT_NE(got.errors.find("Chunk header too long."), std::string::npos);
  EXPECT_EQ(decoder.state(), transfer_decoder_chunked2::error);
  EXPECT_EQ(decoder.read(array_ref<u8>(nullptr, 0)), -1);
  EXPECT_FALSE(decoder.notify_can_read([] {}));
}

TEST(HttpTransferDecoder, IdentityLengthCloseAndNoBody) {
  const message sized = decoder_head("200", {{"Content-Length", "5"}});
  const message unsized = decoder_head("200");
  auto identity = [](const message& head, const char* method) {
    return [&head, method](decoder_script_source& source) {
      return auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {method, &head, "test"}));
    };
  };
  // Bytes after the announced length belong to the next response.
  decoder_expect_every_split("hello", false, identity(sized, "GET"), "hello", "");
  decoder_expect_every_split("helloNEXT", false, identity(sized, "GET"), "hello", "");
  decoder_expect_every_split("until close", true, identity(unsized, "GET"), "until close", "");
  decoder_expect_every_split("hel", true, identity(sized, "GET"), "", "Unexpected end of stream.");

  // HEAD, 1xx, 204 and 304 have no body, whatever the headers announce.
  const message no_content = decoder_head("204", {{"Content-Length", "5"}});
  const message not_modified = decoder_head("304", {{"Content-Length", "5"}});
  const message chunked_head = decoder_head("200", {{"Transfer-Encoding", "chunked"}});
  struct no_body_case {
    const char* method;
    const message* head;
  };
  for (const no_body_case& c : {no_body_case{"HEAD", &sized}, no_body_case{"get", &no_content},
                                no_body_case{"GET", &not_modified}, no_body_case{"head", &chunked_head}}) {
    decoder_script_source source({"hello"}, false);
    transfer_decoder_identity plain(source, {c.method, c.head, "test"});
    transfer_decoder_chunked2 chunked(source, {c.method, c.head, "test"});
    EXPECT_TRUE(plain.is_end_of_body());
    EXPECT_EQ(plain.total(), 0);
    EXPECT_TRUE(chunked.is_end_of_body());
  }
}

TEST(HttpTransferDecoder, CompressedBodiesOverEitherFraming) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a compressible body\n";
  for (const u32 format : {zlib::deflate_options::gzip_format, zlib::deflate_options::zlib_format}) {
    const std::string packed = decoder_compress(text, format);
    const std::string length = std::to_string(packed.size());
    const message sized = decoder_head("200", {{"Content-Length", length.c_str()}, {"Content-Encoding", "gzip"}});
    const message chunked_head = decoder_head("200", {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}});
    SCOPED_TRACE(format);
    decoder_expect_every_split(
        packed, false,
        [&](decoder_script_source& source) {
          return auto_ptr<transfer_decoder>(new transfer_decoder_deflate(
              auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {"GET", &sized, "t"})),
              {"GET", &sized, "t"}, 1 << 20));
        },
        text, "");
    // Over chunked framing the last chunk is read off the connection too,
    // so that the next response starts clean.
    const std::string wire = decoder_chunked_wire(packed, 50);
    decoder_expect_every_split(
        wire, false,
        [&](decoder_script_source& source) {
          return auto_ptr<transfer_decoder>(new transfer_decoder_deflate(
              auto_ptr<transfer_decoder>(new transfer_decoder_chunked2(source, {"GET", &chunked_head, "t"})),
              {"GET", &chunked_head, "t"}, 1 << 20));
        },
        text, "");
  }
}

TEST(HttpTransferDecoder, HighlyCompressedBodyThroughASmallBuffer) {
  // All input arrives at once and expands about a thousandfold into a
  // small output buffer: every read fills the buffer from what zlib holds,
  // and the body ends exactly at its end.
  const std::string text(300000, 'z');
  const std::string packed = decoder_compress(text, zlib::deflate_options::gzip_format);
  const std::string length = std::to_string(packed.size());
  const message head = decoder_head("200", {{"Content-Length", length.c_str()}});
  decoder_script_source source({packed}, false);
  transfer_decoder_deflate decoder(auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {"GET", &head, "t"})),
                                   {"GET", &head, "t"}, 1 << 20);
  std::string body;
  std::vector<u8> buffer(100);
  for (i32 n; (n = decoder.read(array_ref<u8>(buffer.data(), 100))) > 0;) {
    body.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
  }
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(decoder.is_end_of_body());
}

TEST(HttpTransferDecoder, HostileCompressedBodiesFail) {
  // A gzip bomb: 64 MiB of zeros in about 64 KiB fails once the decoded
  // size passes the cap, long before it is all inflated.
  const std::string bomb = decoder_compress(std::string(64 << 20, '\0'), zlib::deflate_options::gzip_format);
  const message unsized = decoder_head("200", {{"Content-Encoding", "gzip"}});
  {
    decoder_script_source source({bomb}, true);
    transfer_decoder_deflate decoder(
        auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {"GET", &unsized, "t"})),
        {"GET", &unsized, "t"}, 1 << 20);
    const decoder_outcome got = decoder_read_all(decoder, source, 65536);
    EXPECT_NE(got.errors.find("Decoded body too large."), std::string::npos) << got.errors;
    EXPECT_LE(got.body.size(), size_t{1} << 20);
  }
  const std::string packed = decoder_compress("some text that compresses", zlib::deflate_options::gzip_format);
  struct compressed_case {
    std::string wire;
    std::string content_length;  // empty: none
    bool closes;
    const char* error;
  };
  const compressed_case cases[] = {
      // The announced length ends before the stream does.
      {packed, std::to_string(packed.size() - 4), false, "Inconsistent Content-Length header."},
      // Bytes after the end of the stream.
      {packed + "tail", std::to_string(packed.size() + 4), false, "Inconsistent Content-Length header."},
      {packed + "tail", "", true, "Data after the compressed stream."},
      // The peer closes inside the stream.
      {packed.substr(0, packed.size() / 2), "", true, "Premature end of data."},
      // Not zlib or gzip framing.
      {"plain text", "", true, "_zlib.process()"},
  };
  for (const compressed_case& c : cases) {
    SCOPED_TRACE(c.error);
    const message head = c.content_length.empty()
                             ? decoder_head("200")
                             : decoder_head("200", {{"Content-Length", c.content_length.c_str()}});
    decoder_script_source source({c.wire}, c.closes);
    transfer_decoder_deflate decoder(auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {"GET", &head, "t"})),
                                     {"GET", &head, "t"}, 1 << 20);
    const decoder_outcome got = decoder_read_all(decoder, source, 4096);
    EXPECT_NE(got.errors.find(c.error), std::string::npos) << got.errors;
  }
}

TEST(HttpTransferDecoder, ReadinessIsPostedAndDiesWithTheDecoder) {
  message_loop loop;
  testing_support::virtual_clock clock;
  const message head = decoder_head("200", {{"Content-Length", "2"}});
  decoder_script_source source({"ab"}, false);
  int delivered = 0;
  {
    auto decoder = auto_ptr<transfer_decoder>(new transfer_decoder_identity(source, {"GET", &head, "t"}));
    ASSERT_TRUE(decoder->notify_can_read([&] { ++delivered; }));
    ASSERT_TRUE(source.armed());
    source.fire();
    EXPECT_EQ(delivered, 0);  // never inside the call that reported readiness
    clock.run_for(0);
    EXPECT_EQ(delivered, 1);

    ASSERT_TRUE(decoder->notify_can_read([&] { ++delivered; }));
    source.fire();
  }  // destroyed with its delivery queued: it never runs
  clock.run_for(0);
  EXPECT_EQ(delivered, 1);
  EXPECT_FALSE(source.armed());
}

}  // namespace
}  // namespace orv::network::http
