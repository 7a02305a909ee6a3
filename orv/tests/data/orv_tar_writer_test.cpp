#include "orv_tar_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orv_filesystem2_file.h"
#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_support.h"
#include "orv_zlib.h"

namespace orv::file_archive::tar {
namespace {

using testing_support::exists;
using testing_support::file_content;
using testing_support::path_of;
using testing_support::put_file;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::std_text;
using testing_support::temp_folder;

// A source that announces `announced` bytes and delivers `data`.
class text_source final : public deserializer {
 public:
  text_source(std::string data, u64 announced) : data_(std::move(data)), announced_(announced) {}
  orv::seekable* seekable() override { return nullptr; }
  u64 read(array_ref<u8> buffer) override {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(buffer.size()), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, reinterpret_cast<char*>(buffer.data()));
    at_ += n;
    return n;
  }
  u64 remaining() override { return announced_; }

 private:
  std::string data_;
  std::size_t at_ = 0;
  u64 announced_;
};

deserializer2 source_of(std::string data, i64 announced = -1) {
  const u64 size = announced >= 0 ? static_cast<u64>(announced) : data.size();
  return deserializer2::from_value(text_source(std::move(data), size));
}

filesystem2::path entry(const char16_t* name) {
  filesystem2::path p;
  filesystem2::path::parse(p, name);
  return p;
}

std::string gunzip(const std::string& packed) {
  zlib::inflater f;
  array_const_ref<u8> in(reinterpret_cast<const u8*>(packed.data()), static_cast<i32>(packed.size()));
  std::string out;
  std::vector<u8> buffer(65536);
  u32 state = zlib::inflater::decompressing;
  while (state == zlib::inflater::decompressing) {
    array_ref<u8> room(buffer.data(), static_cast<i32>(buffer.size()));
    state = f.process(in, room);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - static_cast<std::size_t>(room.size()));
  }
  EXPECT_EQ(state, zlib::inflater::finished);
  return out;
}

std::vector<std::string> notes_of(const writer& w) {
  error_stack errors;
  w.errors(errors);
  std::vector<std::string> notes;
  for (const error_stack::entry& e : errors.entries()) notes.push_back(std_text(e.note));
  return notes;
}

class TarWriter : public testing::Test {
 protected:
  std::string output() const { return folder_.at("out.tar.gz"); }
  temp_folder folder_;
  message_loop loop_;
};

TEST_F(TarWriter, WritesAnArchiveThatTarAndPythonRead) {
  std::string photo;
  for (int i = 0; i < 100000; ++i) photo += static_cast<char>((i * 7919) >> 3);
  put_file(folder_.at("photo.bin"), photo);
  const std::string log_text = std::string(40000, 'L') + "\n";

  writer w;
  w.add(entry(u"photo.bin"), path_of(folder_.at("photo.bin")));
  w.add(entry(u"logs\\today.log"), source_of(log_text));
  const std::vector<u8> block(512, 0xAB);
  w.add(entry(u"block.bin"), array_const_ref<u8>(block.data(), 512));
  w.add(entry(u"odd.txt"), string_const_ref(std::string(513, 'o').c_str()));
  w.add(entry(u"empty.txt"), string_const_ref(""));
  w.add(entry(u"\u00fcml\u00e4ut.txt"), string_const_ref("umlaut"));
  w.write(path_of(output()), 0);
  ASSERT_EQ(w.state(), writer::finished) << testing::PrintToString(notes_of(w));

  const auto gzip = run_command("gzip -t " + shell_quote(output()));
  EXPECT_EQ(gzip.exit_code, 0) << gzip.output;
  const auto listing = run_command("tar -tvzf " + shell_quote(output()));
  EXPECT_EQ(listing.exit_code, 0) << listing.output;
  for (const char* line : {"-rw------- 0/0          100000 ", "-rw------- 0/0           40001 ", " logs/today.log\n",
                           " 513 ", " 0 ", " empty.txt\n", " \u00fcml\u00e4ut.txt\n"}) {
    EXPECT_NE(listing.output.find(line), std::string::npos) << line << " in\n" << listing.output;
  }
  const auto python = run_command(
      "python3 -c 'import sys, tarfile, time\n"
      "t = tarfile.open(sys.argv[1], \"r:gz\")\n"
      "for m in t.getmembers():\n"
      "  d = t.extractfile(m).read()\n"
      "  print(m.name, m.size, len(d), oct(m.mode), m.uid, m.gid, abs(time.time() - m.mtime) < 600, d[:3])' " +
      shell_quote(output()));
  EXPECT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(python.output,
            "photo.bin 100000 100000 0o600 0 0 True b'\\x00\\xdd\\xbb'\n"
            "logs/today.log 40001 40001 0o600 0 0 True b'LLL'\n"
            "block.bin 512 512 0o600 0 0 True b'\\xab\\xab\\xab'\n"
            "odd.txt 513 513 0o600 0 0 True b'ooo'\n"
            "empty.txt 0 0 0o600 0 0 True b''\n"
            "\u00fcml\u00e4ut.txt 6 6 0o600 0 0 True b'uml'\n");

  // The layout: headers, data, padding to 512, two zero blocks; the counters.
  const std::string packed = file_content(output());
  const std::string tar = gunzip(packed);
  const u64 expected = 512 + 100352 + 512 + 40448 + 512 + 512 + 512 + 1024 + 512 + 512 + 512 + 1024;
  EXPECT_EQ(tar.size(), expected);
  EXPECT_EQ(w.total(), expected);
  EXPECT_EQ(w.processed(), expected);
  EXPECT_EQ(w.written(), packed.size());
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  const std::string odd_header = tar.substr(512 + 100352 + 512 + 40448 + 512 + 512, 512);
  EXPECT_EQ(odd_header.substr(0, 8), std::string("odd.txt\0", 8));
  EXPECT_EQ(odd_header.substr(100, 24), std::string("0000600\0"
                                                    "0000000\0"
                                                    "0000000\0",
                                                    24));
  EXPECT_EQ(odd_header.substr(124, 12), std::string("00000001001\0", 12));
  EXPECT_EQ(odd_header.substr(155, 2), " 0");
  EXPECT_EQ(tar.substr(512 + 100352 + 512 + 40448 + 512 + 512 + 512 + 513, 511), std::string(511, '\0'));
  // The checksum is the byte sum with its own field read as spaces.
  std::string blanked = odd_header;
  blanked.replace(148, 8, 8, ' ');
  u32 sum = 0;
  for (const char c : blanked) sum += static_cast<unsigned char>(c);
  EXPECT_EQ(std::stoul(odd_header.substr(148, 7), nullptr, 8), sum);
  string current;
  w.current_entry().format(current, 1);
  EXPECT_EQ(std_text(current), "\u00fcml\u00e4ut.txt");
}

TEST_F(TarWriter, EmptyArchiveIsTwoZeroBlocks) {
  writer w;
  w.write(path_of(output()), 0);
  ASSERT_EQ(w.state(), writer::finished);
  EXPECT_EQ(w.total(), 1024u);
  EXPECT_EQ(gunzip(file_content(output())), std::string(1024, '\0'));
}

TEST_F(TarWriter, NamesUpTo99Bytes) {
  const std::u16string name99(99, u'n');
  writer ok;
  ok.add(entry(name99.c_str()), string_const_ref("x"));
  ok.write(path_of(output()), 0);
  EXPECT_EQ(ok.state(), writer::finished);

  const std::u16string name100 = u"dir\\" + std::u16string(96, u'n');
  writer too_long;
  too_long.add(entry(name100.c_str()), string_const_ref("x"));
  too_long.write(path_of(folder_.at("long.tar.gz")), 0);
  EXPECT_EQ(too_long.state(), writer::failed);
  EXPECT_EQ(notes_of(too_long),
            (std::vector<std::string>{"dir/" + std::string(96, 'n') +
                                          "\nThe archive entry name is too long  (100 bytes; the limit is 99 bytes)",
                                      "Failed to create archive.\n" + folder_.at("long.tar.gz")}));
  EXPECT_FALSE(exists(folder_.at("long.tar.gz")));
}

TEST_F(TarWriter, ExistingOutputIsKeptUnlessOverwriting) {
  put_file(output(), "precious");
  writer keep;
  keep.add(entry(u"a"), string_const_ref("a"));
  keep.write(path_of(output()), 0);
  EXPECT_EQ(keep.state(), writer::failed);
  error_stack errors;
  keep.errors(errors);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].domain, &filesystem2::file::open_result_base::domain());
  EXPECT_EQ(errors[0].code, static_cast<i32>(filesystem2::file::open_result_base::already_exists));
  EXPECT_EQ(std_text(errors[0].note), output());
  EXPECT_EQ(std_text(errors[1].note), "Failed to create archive.\n" + output());
  EXPECT_EQ(file_content(output()), "precious");

  writer replace;
  replace.add(entry(u"a"), string_const_ref("a"));
  replace.write(path_of(output()), 1);
  EXPECT_EQ(replace.state(), writer::finished);
  EXPECT_EQ(gunzip(file_content(output())).substr(512, 1), "a");
}

TEST_F(TarWriter, SourceDeliveringOtherThanAnnouncedFails) {
  for (const i64 announced : {i64{10}, i64{8}}) {
    SCOPED_TRACE(announced);
    writer w;
    w.add(entry(u"short.txt"), source_of("123456789", announced));
    w.write(path_of(output()), 1);
    EXPECT_EQ(w.state(), writer::failed);
    EXPECT_EQ(notes_of(w), (std::vector<std::string>{"short.txt\nInput data size mismatch.",
                                                     "Failed to create archive.\n" + output()}));
    EXPECT_FALSE(exists(output()));
  }
}

TEST_F(TarWriter, EntryBeyondElevenOctalDigitsFails) {
  writer w;
  w.add(entry(u"huge.bin"), source_of("", 0x200000000));
  w.write(path_of(output()), 0);
  EXPECT_EQ(w.state(), writer::failed);
  error_stack errors;
  w.errors(errors);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].code, generic_error::syntax_error);
  EXPECT_EQ(std_text(errors[0].note),
            "huge.bin\nThe archive entry is too long (8589934592 bytes; the limit is 8589934591 bytes)");
  EXPECT_FALSE(exists(output()));
}

TEST_F(TarWriter, MissingInputFileFails) {
  writer w;
  w.add(entry(u"gone.txt"), path_of(folder_.at("gone.txt")));
  w.write(path_of(output()), 0);
  EXPECT_EQ(w.state(), writer::failed);
  EXPECT_EQ(notes_of(w), (std::vector<std::string>{"Failed to create archive.\n" + output()}));
  EXPECT_FALSE(exists(output()));
}

TEST_F(TarWriter, WritesOnceAndNotifiesEachChange) {
  int notified = 0;
  writer w;
  w.notifications().set_pending(make_fun_message(ORV_HERE, [&] { ++notified; }));
  w.add(entry(u"a"), string_const_ref("a"));
  w.write(path_of(output()), 0);
  message_loop::pump_for(0);
  while (message_loop::dispatch_one()) {
  }
  // The first change emptied the prepared slot: one notification.
  EXPECT_EQ(notified, 1);
  w.add(entry(u"b"), string_const_ref("b"));
  w.write(path_of(folder_.at("second.tar.gz")), 0);
  EXPECT_EQ(w.state(), writer::finished);
  EXPECT_FALSE(exists(folder_.at("second.tar.gz")));
  EXPECT_EQ(gunzip(file_content(output())).size(), 512u + 512u + 1024u);
}

TEST_F(TarWriter, BackgroundWritingFinishesOnTheLoop) {
  bool notified = false;
  writer w;
  w.add(entry(u"big.txt"), source_of(std::string(3000000, 'b')));
  w.start_writing(path_of(output()), 0);
  EXPECT_EQ(w.state(), writer::writing);
  w.notifications().set_pending(make_fun_message(ORV_HERE, [&] { notified = true; }));
  ASSERT_TRUE(message_loop::run_until([&] { return notified; }, 20000));
  EXPECT_EQ(w.state(), writer::finished);
  EXPECT_EQ(gunzip(file_content(output())).size(), 512u + 3000320u + 1024u);
}

// Blocks its first read until released, so that the test can destroy the
// writer while the writing is under way.
struct gate {
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false;
  bool released = false;
  std::atomic<bool> source_destroyed{false};
};

class gated_source final : public deserializer {
 public:
  explicit gated_source(gate* g) : gate_(g) {}
  gated_source(gated_source&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  ~gated_source() override {
    if (gate_ != nullptr) gate_->source_destroyed = true;
  }
  orv::seekable* seekable() override { return nullptr; }
  u64 remaining() override { return 1 << 30; }
  u64 read(array_ref<u8> buffer) override {
    std::unique_lock<std::mutex> held(gate_->lock);
    gate_->reading = true;
    gate_->changed.notify_all();
    gate_->changed.wait(held, [&] { return gate_->released; });
    std::fill_n(buffer.data(), buffer.size(), u8{'g'});
    return static_cast<u64>(buffer.size());
  }

 private:
  gate* gate_;
};

TEST_F(TarWriter, DestroyingTheWriterCancelsBackgroundWriting) {
  gate g;
  {
    writer w;
    w.add(entry(u"endless.bin"), deserializer2::from_value(gated_source(&g)));
    w.start_writing(path_of(output()), 0);
    std::unique_lock<std::mutex> held(g.lock);
    ASSERT_TRUE(g.changed.wait_for(held, std::chrono::seconds(20), [&] { return g.reading; }));
  }
  {
    std::lock_guard<std::mutex> held(g.lock);
    g.released = true;
  }
  g.changed.notify_all();
  // The job sees the cancellation before its next block, removes the file
  // and lets the entries go.
  ASSERT_TRUE(message_loop::run_until([&] { return g.source_destroyed.load(); }, 20000));
  EXPECT_FALSE(exists(output()));
}

}  // namespace
}  // namespace orv::file_archive::tar
