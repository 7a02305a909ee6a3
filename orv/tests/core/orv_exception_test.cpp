/*
 * Checks how exceptions are raised, which message and place they carry, how notes are chained to
 * them, and the text made from all of it. Copies share the message and any note chain that exists
 * when they are made, which several tests here depend on. The last part covers descriptions with
 * folded stack frames, short file names and the printable form of raw bytes for logs.
 */
#include "orv_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

// Follows next from first_note until null and copies the texts out, so that a whole chain can be
// compared with a vector, an empty chain giving an empty vector.
std::vector<std::string> notes_of(const exception& e) {
  std::vector<std::string> out;
  for (const exception::note* n = e.first_note(); n != nullptr; n = n->next) {
    out.push_back(testing_support::std_text(n->text));
  }
  return out;
}

TEST(Exception, ThrowIfRaisesOnlyOnTrue) {
  // 23 is the length of the path without its terminator, and 42 is the line number.
  const location at("orv/src/some_module.cpp", 23, 42);
  EXPECT_NO_THROW(throw_if(false, "never", at));
  try {
    throw_if(true, "count <= 0", at);
    // Reached if nothing was thrown; FAIL then returns from the test, so the handler's checks
    // cannot be skipped unnoticed.
    FAIL() << "no exception";
  } catch (const general_exception& e) {
    EXPECT_EQ(e.message(), "count <= 0");
    EXPECT_STREQ(e.where().file, "orv/src/some_module.cpp");
    EXPECT_EQ(e.where().line, 42);
  }
}

TEST(Exception, CheckMacroNamesTheConditionAndItsPlace) {
  // Zero makes the condition below true, and the message must be the source text of that
  // condition, not its value.
  const int iterations = 0;
  try {
    ORV_THROW_IF(iterations <= 0);
    FAIL() << "no exception";
  } catch (const exception& e) {
    string text;
    EXPECT_EQ(e.what(text), "iterations <= 0");
    // Paths are recorded relative to the source root.
    EXPECT_EQ(std::strncmp(e.where().file, "orv/tests/core/orv_exception_test.cpp", e.where().file_length), 0);
    EXPECT_GT(e.where().line, 0);
  }
}

TEST(Exception, FixedTextsAndTheFamily) {
  string text;
  EXPECT_EQ(optional_is_null_exception().what(text), "Optional value is null");
  // Cleared so that the expected text holds whether what() replaces or appends.
  text = "";
  EXPECT_EQ(out_of_memory_exception().what(text), "Out of memory");
  EXPECT_THROW(throw_optional_is_null(ORV_HERE), optional_is_null_exception);
  EXPECT_THROW(throw_out_of_memory(ORV_HERE), exception);
  EXPECT_THROW(hidden::throw_capacity_too_large(ORV_HERE), general_exception);
  // set_location has to keep the type it was given: were it to return a base type, the thrown
  // object would no longer match RuntimeException.
  EXPECT_THROW(throw exception::set_location(IOException("disk"), ORV_HERE), RuntimeException);
  EXPECT_THROW(throw StringEnum::InvalidStringEnumValueException("no text"), general_exception);
}

TEST(Exception, DefaultLocationAndEmptyBacktrace) {
  const general_exception e("x");
  EXPECT_STREQ(e.where().file, "<unknown>");
  EXPECT_EQ(e.where().file_length, 9u);
  EXPECT_EQ(e.where().line, 0);
  for (const u64 frame : e.frames().frames) EXPECT_EQ(frame, 0u);
  EXPECT_EQ(e.frames().format().size(), 0);
}

TEST(Exception, NotesAppendInOrder) {
  general_exception e("failed");
  EXPECT_EQ(e.first_note(), nullptr);
  e.add_note(ORV_HERE, "while reading settings");
  e.add_note(ORV_HERE, "while starting");
  EXPECT_EQ(notes_of(e), (std::vector<std::string>{"while reading settings", "while starting"}));
}

TEST(Exception, CopiesShareMessageAndNotes) {
  general_exception with_note("m");
  with_note.add_note(ORV_HERE, "first");
  // The chain already exists here, so both objects point at it and a note added through one shows
  // in the other. An exception copied before its first note has no chain to share, as the second
  // half shows.
  general_exception copy = with_note;
  copy.add_note(ORV_HERE, "second");  // linked into the shared chain
  EXPECT_EQ(notes_of(with_note), (std::vector<std::string>{"first", "second"}));
  // Compares addresses, not characters: the message buffer itself is shared.
  EXPECT_EQ(copy.message().data(), with_note.message().data());

  general_exception without("m");
  general_exception lone = without;
  lone.add_note(ORV_HERE, "only mine");  // a new chain of the copy alone
  EXPECT_TRUE(notes_of(without).empty());
  EXPECT_EQ(notes_of(lone), (std::vector<std::string>{"only mine"}));
}

// Exceptions are handed between threads (background work reports them back),
// so copies of one exception are made and dropped concurrently.
TEST(Exception, CopiesCrossThreads) {
  general_exception original("shared");
  // Added before the threads start, so every copy also takes and drops a share of the note chain.
  original.add_note(ORV_HERE, "note");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 2000; ++i) {
        const general_exception copy(original);
        ASSERT_EQ(copy.message(), "shared");
      }
    });
  }
  // The threads hold original by reference, so they must end before it is read below and before it
  // goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(notes_of(original), (std::vector<std::string>{"note"}));
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// An exception whose frames a test can set (the capture records none).
class framed_exception : public general_exception {
 public:
  using general_exception::general_exception;
  // Fills the storage from index 0 and leaves the rest at zero, which the description does not
  // print. The list must not be longer than the storage.
  void set_frames(std::initializer_list<u64> frames) {
    i32 i = 0;
    for (const u64 f : frames) frames_storage().frames[i++] = f;
  }
};

TEST(ExceptionText, Descriptions) {
  general_exception plain("abc");
  const general_exception located = exception::set_location(plain, location("src/x.cpp", 9, 7));
  EXPECT_EQ(located.format(), "abc [x.cpp:7]");

  general_exception noted = located;
  // The description puts "while" in front of each note, so the note text leaves it out.
  noted.add_note(location("a/y.cpp", 7, 10), "reading settings");
  noted.add_note(location("z.cpp", 5, 20), "starting");
  EXPECT_EQ(noted.format(), "abc [x.cpp:7]\n.. while reading settings [y.cpp:10]\n.. while starting [z.cpp:20]");

  EXPECT_EQ(general_exception("m").format(), "m [<unknown>:0]");
  EXPECT_EQ(optional_is_null_exception().format(), "Optional value is null [<unknown>:0]");

  framed_exception recursive("r");
  // Equal neighbouring frames are folded into one line with a count: three times 0xA gives "(3
  // recursions)", while the single 0xB gets none.
  recursive.set_frames({0xA, 0xA, 0xA, 0xB});
  EXPECT_EQ(recursive.format(),
            "r [<unknown>:0]\n.. from @0x000000000000000A (3 recursions)\n.. from @0x000000000000000B");
}

TEST(ExceptionText, Locations) {
  EXPECT_EQ(location("C:\\src\\x.cpp", 12, 42).to_string(), "x.cpp:42");
  EXPECT_EQ(location("dir\\", 4, 3).to_string(), ":3");
  EXPECT_EQ(location("plain.cpp", 9, -1).to_string(), "plain.cpp:-1");
  EXPECT_EQ(hidden::path_file_name("a/b/c.h"), "c.h");
}

TEST(ExceptionText, PrintableLogText) {
  // Two printable bytes still come out as hex, whereas the next input stays text with its one
  // control byte escaped.
  EXPECT_EQ(hidden::make_printable(string("ab")), "6162");
  EXPECT_EQ(hidden::make_printable(string(string_const_ref("hello\x01", 6))), "hello<01>");
  EXPECT_EQ(hidden::make_printable(string()), "");
  // The length is passed explicitly because a zero byte would end the literal at once. 40 bytes
  // give 80 hex digits: 64 on the first line, a line break, then 16.
  const string zeros(string_const_ref("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 40));
  const string hex = hidden::make_printable(zeros);
  EXPECT_EQ(hex.size(), 64 + 1 + 16);
  EXPECT_EQ(hex.find('\n'), 64);
  // 4 printable and 12 not: three quarters exactly is still text.
  const string mixed(string_const_ref("abcd\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f", 16));
  EXPECT_EQ(hidden::make_printable(mixed), "abcd<01><02><03><04><05><06><07><08><0B><0C><0E><0F>");
  // Tab, carriage return and line feed pass unchanged; a character outside ASCII is escaped byte
  // by byte.
  EXPECT_EQ(hidden::make_printable(string("tab\tok\r\n\xc3\xa9")), "tab\tok\r\n<C3><A9>");
}

}  // namespace
}  // namespace orv
