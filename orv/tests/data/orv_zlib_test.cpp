/*
 * Drives `deflater` and `inflater` in small steps and checks their output against each other, gzip
 * and Python. Both take views by reference: a call moves the input view past what it consumed and
 * shrinks the output view by what it wrote. The compress and decompress helpers measure progress
 * from those sizes and repeat until the state changes. A deflater gets all its input through
 * process() and is then ended by repeated finish() calls; the last tests pin down its final and
 * failed states.
 */
#include "orv_zlib.h"
#include "orv_word_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::zlib {
namespace {

using testing_support::file_content;
using testing_support::put_file;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::std_text;
using testing_support::temp_folder;

std::string sample_text(std::size_t size) {
  std::string text;
  unsigned x = 1;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    text += "line " + std::to_string(x >> 20) + (x & 0x100 ? " alpha beta\n" : " gamma\n");
  }
  text.resize(size);
  return text;
}

array_const_ref<u8> view_of(const std::string& s) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(s.data()), static_cast<i32>(s.size()));
}

// Compresses through an output window of `window` bytes, feeding the input
// in pieces of `piece` bytes.
std::string compress(const std::string& data, deflate_options options, i32 window = 7, i32 piece = 1000) {
  deflater d(options);
  std::string out;
  std::vector<u8> buffer(static_cast<std::size_t>(window));
  // The bytes written are the window minus the room left: with a window of 7 and 3 left, 4 are
  // appended. The room must then be reset to the whole buffer, or the next call would have no
  // space.
  auto drain = [&](array_ref<u8>& room) {
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(window - room.size()));
    room = array_ref<u8>(buffer.data(), window);
  };
  array_ref<u8> room(buffer.data(), window);
  array_const_ref<u8> all = view_of(data);
  while (!all.empty()) {
    array_const_ref<u8> in = all.sub(0, piece);
    // One call may fill the small window before the piece is used up, so the same piece is offered
    // again until it is empty.
    while (!in.empty()) {
      EXPECT_EQ(d.process(in, room), deflater::compressing);
      drain(room);
    }
    all = all.sub(piece);
  }
  u32 state = deflater::finishing;
  // Each call yields at most one window of the remaining output. Draining comes before the state
  // is tested again, so the bytes of the call that reports `finished` are kept too.
  while (state == deflater::finishing) {
    state = d.finish(room);
    drain(room);
  }
  EXPECT_EQ(state, deflater::finished);
  return out;
}

std::string decompress(const std::string& data, i32 window = 5, std::string* rest = nullptr) {
  inflater f;
  std::string out;
  std::vector<u8> buffer(static_cast<std::size_t>(window));
  array_const_ref<u8> in = view_of(data);
  u32 state = inflater::decompressing;
  while (state == inflater::decompressing) {
    array_ref<u8> room(buffer.data(), window);
    const i32 before = in.size();
    state = f.process(in, room);
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(window - room.size()));
    // A truncated stream never reaches `finished`. Without this exit for a call that neither read
    // nor wrote, the loop would not end; the check below then reports the failure.
    if (state == inflater::decompressing && in.size() == before && room.size() == window) break;  // stuck
  }
  EXPECT_EQ(state, inflater::finished);
  if (rest != nullptr) rest->assign(reinterpret_cast<const char*>(in.data()), static_cast<std::size_t>(in.size()));
  return out;
}

TEST(Zlib, RoundTripsBothWrappersThroughSmallWindows) {
  const std::string data = sample_text(100000);
  for (const u32 format : {deflate_options::zlib_format, deflate_options::gzip_format}) {
    for (const i32 level : {-1, 0, 1, 9}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " level " << level);
      const std::string packed = compress(data, {format, level});
      if (format == deflate_options::gzip_format) {
        EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
      } else {
        EXPECT_EQ(static_cast<u8>(packed[0]), 0x78);
        // The first two bytes of a zlib stream, read as a big-endian number, must be a multiple of
        // 31: 0x789c is 30876 = 31 * 996.
        EXPECT_EQ(orv::hidden::load_be16(reinterpret_cast<const u8*>(packed.data())) % 31, 0);
      }
      // Level 0 only stores the data, so no shrinking can be expected of it.
      if (level != 0) {
        EXPECT_LT(packed.size(), data.size() / 3);
      }
      EXPECT_EQ(decompress(packed), data);
    }
  }
}

TEST(Zlib, OutputIsReadByGzipAndPython) {
  temp_folder folder;
  const std::string data = sample_text(50000);
  put_file(folder.at("data.gz"), compress(data, {deflate_options::gzip_format, 6}));
  put_file(folder.at("data.z"), compress(data, {deflate_options::zlib_format, 6}));
  put_file(folder.at("data"), data);

  const auto tested = run_command("gzip -t " + shell_quote(folder.at("data.gz")));
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  // A pipeline reports the status of its last command, here cmp. The separate gzip -t above is
  // what catches an error reported by gzip itself.
  const auto unzipped =
      run_command("gzip -dc " + shell_quote(folder.at("data.gz")) + " | cmp - " + shell_quote(folder.at("data")));
  EXPECT_EQ(unzipped.exit_code, 0) << unzipped.output;
  // The script exits with the result of `!=`: True becomes status 1 and False becomes 0.
  const auto python = run_command(
      "python3 -c 'import sys, zlib; sys.exit(zlib.decompress(open(sys.argv[1], \"rb\").read()) != "
      "open(sys.argv[2], \"rb\").read())' " +
      shell_quote(folder.at("data.z")) + " " + shell_quote(folder.at("data")));
  EXPECT_EQ(python.exit_code, 0) << python.output;
}

TEST(Zlib, InflaterReadsStreamsOfOtherProducers) {
  temp_folder folder;
  const std::string data = sample_text(30000);
  put_file(folder.at("data"), data);
  ASSERT_EQ(run_command("gzip -9 -k " + shell_quote(folder.at("data"))).exit_code, 0);
  EXPECT_EQ(decompress(file_content(folder.at("data.gz"))), data);
  const auto python = run_command(
      "python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write(zlib.compress(open(sys.argv[1], \"rb\").read(), "
      "1))' " +
      shell_quote(folder.at("data")) + " " + shell_quote(folder.at("data.z")));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(decompress(file_content(folder.at("data.z"))), data);
}

TEST(Zlib, BytesAfterTheStreamStayInTheInput) {
  const std::string packed = compress("hello", {deflate_options::gzip_format, -1});
  std::string rest;
  EXPECT_EQ(decompress(packed + "TRAILER", 64, &rest), "hello");
  EXPECT_EQ(rest, "TRAILER");
}

TEST(Zlib, FinishThroughATinyWindowAndFinalStates) {
  deflater d({deflate_options::zlib_format, 9});
  const std::string data = sample_text(3000);
  array_const_ref<u8> in = view_of(data);
  std::string packed;
  u8 big[8192];
  array_ref<u8> wide(big, sizeof big);
  ASSERT_EQ(d.process(in, wide), deflater::compressing);
  EXPECT_TRUE(in.empty());
  packed.append(reinterpret_cast<char*>(big), sizeof big - static_cast<std::size_t>(wide.size()));

  // No input: nothing to do, and no failure.
  u8 out[2];
  array_ref<u8> room(out, 2);
  EXPECT_EQ(d.process(in, room), deflater::compressing);
  EXPECT_EQ(room.size(), 2);

  int rounds = 0;
  u32 state = deflater::finishing;
  while (state == deflater::finishing) {
    // A fresh window of two bytes for each round; needing more than two rounds proves that
    // finish() resumes where it stopped.
    room = array_ref<u8>(out, 2);
    state = d.finish(room);
    packed.append(reinterpret_cast<char*>(out), static_cast<std::size_t>(2 - room.size()));
    ++rounds;
  }
  EXPECT_EQ(state, deflater::finished);
  EXPECT_GT(rounds, 2);
  EXPECT_EQ(decompress(packed), data);

  room = array_ref<u8>(out, 2);
  in = view_of(data);
  // Once finished, further calls only repeat that state: no output is written and the new input is
  // left unread.
  EXPECT_EQ(d.finish(room), deflater::finished);
  EXPECT_EQ(d.process(in, room), deflater::finished);
  EXPECT_EQ(room.size(), 2);
  EXPECT_EQ(in.size(), static_cast<i32>(data.size()));

  // reset() starts a new stream.
  d.reset();
  EXPECT_EQ(d.state(), deflater::compressing);
}

TEST(Zlib, ForeignInputFailsWithZlibsMessage) {
  inflater f;
  const std::string junk = "this is not compressed";
  array_const_ref<u8> in = view_of(junk);
  u8 out[64];
  array_ref<u8> room(out, 64);
  // The junk starts with "th", 0x7468 = 29800, which leaves 9 when divided by 31, so it is no zlib
  // header. Neither view may move, and the failure must persist in the next call.
  EXPECT_EQ(f.process(in, room), inflater::failed);
  EXPECT_EQ(in.size(), static_cast<i32>(junk.size()));
  EXPECT_EQ(room.size(), 64);
  EXPECT_EQ(f.process(in, room), inflater::failed);

  error_stack errors;
  f.append_errors(errors);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].domain, &generic_error::domain());
  EXPECT_EQ(errors[0].code, generic_error::subcomponent_failure);
  EXPECT_EQ(std_text(errors[0].note), "ZLIB(-3): inflate; incorrect header check");
}

TEST(Zlib, BadLevelFailsTheSetUp) {
  // zlib's levels end at 9. The constructor reports nothing itself; the failure shows in state()
  // and in each later call.
  deflater d({deflate_options::gzip_format, 10});
  EXPECT_EQ(d.state(), deflater::failed);
  u8 out[16];
  array_ref<u8> room(out, 16);
  array_const_ref<u8> in = view_of("abc");
  EXPECT_EQ(d.process(in, room), deflater::failed);
  EXPECT_EQ(d.finish(room), deflater::failed);
  EXPECT_EQ(room.size(), 16);

  error_stack errors;
  d.append_errors(errors);
  // Appending twice gives two entries, so reporting the error does not use it up.
  d.append_errors(errors);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(std_text(errors[0].note), "ZLIB(-2): deflateInit2");
  EXPECT_EQ(std_text(errors[1].note), "ZLIB(-2): deflateInit2");
}

}  // namespace
}  // namespace orv::zlib
