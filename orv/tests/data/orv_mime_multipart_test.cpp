#include "orv_mime_multipart.h"
#include "orv_ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::mime {
namespace {

using testing_support::failure_message;
using testing_support::file_content;
using testing_support::path_of;
using testing_support::put_file;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::std_text;
using testing_support::temp_folder;
using testing_support::view_of;

std::string text(const array<u8>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}
void set(array<u8>& bytes, const std::string& s) {
  bytes.clear();
  bytes.append(reinterpret_cast<const u8*>(s.data()), static_cast<i32>(s.size()));
}

multipart::part& add_part(multipart& m, std::vector<std::pair<std::string, std::string>> headers,
                          const std::string& body) {
  auto p = make_auto<multipart::part>();
  for (const auto& [name, value] : headers) {
    auto pair = make_auto<small_string_map::entry>();
    pair->key = view_of(name);
    pair->value = view_of(value);
    p->headers.insert(p->headers.size(), std::move(pair));
  }
  set(p->body, body);
  multipart::part& added = *p;
  m.parts.push_back(std::move(p));
  return added;
}

TEST(MimeMultipart, ComposesOnePartAndSplitsItAgain) {
  multipart m;
  add_part(m, {{"Content-Type", "text/plain"}}, "hi");
  string out;
  EXPECT_EQ(std_text(m.format(out, "B")), "--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n--B--");
  array<u8> bytes;
  EXPECT_EQ(text(m.format(bytes, "B")), std_text(out));

  multipart back;
  ASSERT_TRUE(back.parse(out, "B"));
  ASSERT_EQ(back.parts.size(), 1);
  EXPECT_EQ(std_text(back.parts[0]->headers.get("Content-Type")), "text/plain");
  EXPECT_EQ(text(back.parts[0]->body), "hi");
  EXPECT_TRUE(back.preamble.empty());
  EXPECT_TRUE(back.epilogue.empty());
}

TEST(MimeMultipart, PreambleEpilogueAndSeveralPartsRoundTrip) {
  multipart m;
  set(m.preamble, "This is a multi-part message.");
  set(m.epilogue, "trailing words");
  add_part(m, {{"Content-Type", "text/plain;charset=utf-8"}, {"X-Note", "a"}, {"X-Note", "b"}}, "first\tbody");
  add_part(m, {{"Content-Type", "application/octet-stream"}}, std::string("\0\x01\xff--", 5));
  add_part(m, {{"Content-Type", "text/plain"}}, "");
  const string boundary = m.generate_boundary();
  string out;
  m.format(out, boundary);

  multipart back;
  ASSERT_TRUE(back.parse(out, boundary));
  EXPECT_EQ(text(back.preamble), "This is a multi-part message.");
  EXPECT_EQ(text(back.epilogue), "trailing words");
  ASSERT_EQ(back.parts.size(), 3);
  EXPECT_EQ(back.parts[0]->headers.size(), 3);
  EXPECT_EQ(std_text(back.parts[0]->headers.pair(2).value), "b");
  EXPECT_EQ(text(back.parts[0]->body), "first\tbody");
  EXPECT_EQ(text(back.parts[1]->body), std::string("\0\x01\xff--", 5));
  EXPECT_EQ(text(back.parts[2]->body), "");

  // Python's email parser (RFC 2046) reads the same parts.
  temp_folder folder;
  put_file(folder.at("message"), "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + std_text(boundary) +
                                     "\r\n\r\n" + std_text(out));
  const auto python = run_command(
      "python3 -c 'import email, sys; m = email.message_from_binary_file(open(sys.argv[1], \"rb\")); "
      "print(m.preamble); print([p.get_content_type() for p in m.get_payload()]); "
      "print([p.get_payload(decode=True) for p in m.get_payload()]); print(repr(m.epilogue))' " +
      shell_quote(folder.at("message")));
  EXPECT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.output,
            "This is a multi-part message.\n['text/plain', 'application/octet-stream', 'text/plain']\n"
            "[b'first\\tbody', b'\\x00\\x01\\xff--', b'']\n'trailing words'\n");
}

TEST(MimeMultipart, Splitting) {
  struct split_case {
    const char* what;
    std::string body;
    bool ok;
    std::vector<std::string> bodies;
    std::string preamble, epilogue;
  };
  const split_case cases[] = {
      {"delimiters need not start a line", "pre--B\r\nA: 1\r\n\r\nx--B--", true, {"x"}, "pre", ""},
      {"occurrences without -- are passed over",
       "B-B\r\n--B\r\nA: 1\r\n\r\nxB-B\r\n--B--\r\nepi",
       true,
       {"xB-B"},
       "B-B",
       "epi"},
      {"a part without header lines is dropped",
       "--B\r\n\r\nhi\r\n--B\r\nA: 1\r\n\r\nkept\r\n--B--",
       true,
       {"kept"},
       "",
       ""},
      {"headers only", "--B\r\nA: 1\r\n--B--", true, {""}, "", ""},
      {"rest of the delimiter line is skipped", "--B  ignored\r\nA: 1\r\n\r\nx\r\n--B-- also\r\n", true, {"x"}, "", ""},
      {"no closing delimiter", "--B\r\nA: 1\r\n\r\nx\r\n--B\r\n", false, {}, "", ""},
      {"no delimiter", "just text", false, {}, "", ""},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.what);
    multipart m;
    set(m.preamble, "old");
    ASSERT_EQ(m.parse(view_of(c.body), "B"), c.ok);
    if (!c.ok) {
      EXPECT_EQ(text(m.preamble), "old");
      continue;
    }
    std::vector<std::string> bodies;
    for (const multipart::part* p : m.parts) bodies.push_back(text(p->body));
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(text(m.preamble), c.preamble);
    EXPECT_EQ(text(m.epilogue), c.epilogue);
  }
}

// Header names and values from outside must not add lines to a part.
TEST(MimeMultipart, ComposingRefusesHeadersThatBreakTheLine) {
  const std::pair<std::string, std::string> headers[] = {
      {"Content-Disposition", "form-data; filename=\"a\"\r\nContent-Type: text/html"},
      {"Content-Disposition", "x\ny"},
      {"X-Name", std::string("a\0b", 3)},
      {"Bad\r\nName", "v"},
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(testing::PrintToString(header.first + ": " + header.second));
    multipart m;
    add_part(m, {{"Content-Type", "text/plain"}}, "ok");
    add_part(m, {header}, "evil");
    string out("kept");
    EXPECT_EQ(failure_message([&] { m.format(out, "B"); }), "Invalid MIME multipart header");
    EXPECT_EQ(std_text(out), "kept");
    array<u8> bytes;
    EXPECT_EQ(failure_message([&] { m.format(bytes, "B"); }), "Invalid MIME multipart header");
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(MimeMultipart, BoundariesAreRandomLettersAndDigits) {
  multipart m;
  add_part(m, {{"A", "1"}}, "body");
  const string a = m.generate_boundary();
  const string b = m.generate_boundary();
  ASSERT_EQ(a.size(), 48);
  EXPECT_NE(std_text(a), std_text(b));
  for (const char c : a) {
    EXPECT_TRUE(ascii::is_alnum(c)) << c;
  }
}

int g_candidates = 0;

TEST(MimeMultipart, BoundaryOccurringInTheBodyIsDrawnAgain) {
  // Candidates "000...0", "111...1", ...
  hidden::set_boundary_filler_for_test([](array_ref<char> candidate) {
    for (char& c : candidate) c = static_cast<char>('0' + g_candidates % 10);
    ++g_candidates;
  });
  multipart m;
  add_part(m, {{"X-Zeros", std::string(48, '0')}}, "a" + std::string(50, '1') + "b");
  set(m.epilogue, std::string(48, '2'));
  g_candidates = 0;
  EXPECT_EQ(std_text(m.generate_boundary()), std::string(48, '3'));
  EXPECT_EQ(g_candidates, 4);

  for (int digit = 3; digit < 10; ++digit) add_part(m, {}, std::string(48, static_cast<char>('0' + digit)));
  g_candidates = 0;
  EXPECT_EQ(failure_message([&] { m.generate_boundary(); }), "Failed to generate suitable MIME multipart boundary");
  EXPECT_EQ(g_candidates, 12);
  hidden::set_boundary_filler_for_test(nullptr);
}

std::string read_all_of(deserializer& stream, std::size_t chunk) {
  std::string out;
  std::vector<u8> buffer(chunk);
  for (;;) {
    const u64 n = stream.read(array_ref<u8>(buffer.data(), static_cast<i32>(chunk)));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
}

// Two file parts (one whose file is missing) between in-memory parts.
class MimeMultipartFiles : public testing::Test {
 protected:
  void SetUp() override {
    put_file(folder_.at("photo.jpg"), std::string(70000, 'J') + "end of photo");
    set(body_.preamble, "pre");
    add_part(body_, {{"Content-Disposition", "form-data; name=\"id\""}}, "42");
    add_part(body_, {{"Content-Disposition", "form-data; name=\"photo\""}, {"Content-Type", "image/jpeg"}}, "").source =
        make_auto<multipart::file_body_source>(path_of(folder_.at("photo.jpg")));
    add_part(body_, {{"Content-Type", "text/plain"}}, "").source =
        make_auto<multipart::file_body_source>(path_of(folder_.at("missing.txt")));
    add_part(body_, {{"Content-Type", "text/plain"}}, "last");
  }
  std::string expected() const {
    return "pre\r\n--B\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n42\r\n"
           "--B\r\nContent-Disposition: form-data; name=\"photo\"\r\nContent-Type: image/jpeg\r\n\r\n" +
           std::string(70000, 'J') +
           "end of photo\r\n--B\r\nContent-Type: text/plain\r\n\r\n\r\n"
           "--B\r\nContent-Type: text/plain\r\n\r\nlast\r\n--B--";
  }
  testing_support::temp_folder folder_;
  multipart body_;
};

TEST_F(MimeMultipartFiles, FormatReadsFileBodies) {
  array<u8> bytes;
  EXPECT_EQ(text(body_.format(bytes, "B")), expected());
  string out("x");
  EXPECT_EQ(std_text(body_.format(out, "B")), "x" + expected());
}

TEST_F(MimeMultipartFiles, StreamGivesTheSameBytesAndSeeks) {
  auto_ptr<deserializer> stream = body_.format_and_stream("B");
  const std::string all = expected();
  EXPECT_EQ(stream->remaining(), all.size());
  EXPECT_EQ(read_all_of(*stream, 1000), all);
  EXPECT_EQ(stream->remaining(), 0u);
  seekable& seeker = *stream->seekable();
  EXPECT_EQ(seeker.seek_set(0), 0);
  EXPECT_EQ(read_all_of(*stream, 7), all);

  for (const i64 p : {i64{5}, i64{130}, i64{70000}, i64{70150}, static_cast<i64>(all.size()) - 3, i64{0}, i64{1}}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(seeker.seek_set(p), p);
    EXPECT_EQ(read_all_of(*stream, 4096), all.substr(static_cast<std::size_t>(p)));
  }
  EXPECT_EQ(seeker.seek_end(-3), static_cast<i64>(all.size()) - 3);
  EXPECT_EQ(read_all_of(*stream, 3), "B--");
  EXPECT_EQ(seeker.seek_end(10), static_cast<i64>(all.size()) + 10);
  EXPECT_EQ(stream->remaining(), 0u);
  EXPECT_EQ(read_all_of(*stream, 10), "");
  EXPECT_EQ(seeker.seek_cur(-15), static_cast<i64>(all.size()) - 5);
  EXPECT_EQ(read_all_of(*stream, 10), "--B--");
  EXPECT_EQ(failure_message([&] { seeker.seek_set(-1); }), "Negative seek");
}

TEST_F(MimeMultipartFiles, StreamOutlivesTheMultipartAndKeepsRecordedLengths) {
  auto_ptr<deserializer> stream = body_.format_and_stream("B");
  body_.parts.clear();
  const std::string all = expected();
  // The file grows after the stream was built: only its recorded length is
  // read, so the framing after it stays in place.
  put_file(folder_.at("photo.jpg"), std::string(70000, 'J') + "end of photo and more");
  EXPECT_EQ(read_all_of(*stream, 999), all);

  // The file shrinks: the read ends early instead of looping.
  auto_ptr<deserializer> again = [&] {
    multipart m;
    add_part(m, {{"A", "1"}}, "").source = make_auto<multipart::file_body_source>(path_of(folder_.at("photo.jpg")));
    return m.format_and_stream("B");
  }();
  put_file(folder_.at("photo.jpg"), "short");
  const std::string got = read_all_of(*again, 4096);
  EXPECT_EQ(got, "--B\r\nA: 1\r\n\r\nshort");
}

TEST(MimeMultipartSources, MissingFileGivesAnEmptySource) {
  multipart::file_body_source missing(path_of("/no/such/file"));
  auto_ptr<deserializer> source = missing.create();
  EXPECT_EQ(source->remaining(), 0u);
  u8 buffer[4];
  EXPECT_EQ(source->read(buffer), 0u);
  EXPECT_EQ(source->seekable()->seek_set(5), 5);
  EXPECT_EQ(source->seekable()->seek_cur(2), 7);
  EXPECT_EQ(failure_message([&] { source->seekable()->seek_cur(-8); }), "Negative seek");
}

TEST(MimeMultipartSources, BodyBeyondTheOutputLimitIsRefused) {
  class huge final : public multipart::body_source_factory {
    class endless final : public seekable, public deserializer {
     public:
      orv::seekable* seekable() override { return this; }
      u64 read(array_ref<u8>) override { return 0; }
      u64 remaining() override { return 0x7ffffffa; }
      i64 seek_set(i64 p) override { return p; }
      i64 seek_cur(i64 d) override { return d; }
      i64 seek_end(i64 d) override { return d; }
    };

   protected:
    auto_ptr<deserializer> do_create() const override { return make_auto<endless>(); }
  };
  multipart m;
  add_part(m, {{"A", "1"}}, "").source = make_auto<huge>();
  array<u8> out;
  EXPECT_EQ(failure_message([&] { m.format(out, "B"); }), "MIME multipart body is too large");
  EXPECT_EQ(text(out), "--B\r\nA: 1\r\n\r\n");  // written up to the body
}

}  // namespace
}  // namespace orv::mime
