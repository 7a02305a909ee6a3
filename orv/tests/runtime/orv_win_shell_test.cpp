#include "orv_win_shell.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "orv_test_support.h"
#include "orv_win_error.h"

namespace orv::win {
namespace {

using testing_support::std_text;
using testing_support::to_hex;

using testing_support::utf8;

// Sets (or, with null, removes) an environment variable for one test.
class scoped_variable {
 public:
  scoped_variable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~scoped_variable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(KnownFolders, LocalApplicationData) {
  {
    const scoped_variable data_home("XDG_DATA_HOME", "/srv/d\xc3\xa9ta");
    wstring out(u"> ");
    error_stack errors;
    EXPECT_TRUE(get_known_folder_path(out, folder_id::local_app_data, 0x40000, nullptr, &errors));
    EXPECT_EQ(utf8(out), "> /srv/d\xc3\xa9ta");  // appended after what was there
    EXPECT_TRUE(errors.empty());
  }
  {
    // Without an absolute $XDG_DATA_HOME: ~/.local/share.
    const scoped_variable data_home("XDG_DATA_HOME", "relative/path");
    const scoped_variable home("HOME", "/home/tester");
    wstring out;
    EXPECT_TRUE(get_known_folder_path(out, folder_id::local_app_data, 0, nullptr, nullptr));
    EXPECT_EQ(utf8(out), "/home/tester/.local/share");
  }
}

TEST(KnownFolders, UnknownFoldersFailOntoTheErrorStack) {
  wstring out(u"kept");
  error_stack errors;
  EXPECT_FALSE(get_known_folder_path(out, folder_id::system, 0, nullptr, &errors));
  EXPECT_EQ(utf8(out), "kept");
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].code, static_cast<i32>(0x80070057u));
  EXPECT_EQ(errors[0].domain, &com::error::domain());
  EXPECT_EQ(std_text(errors[0].note), "SHGetKnownFolderPath()");
  string text;
  errors.format(text);
  EXPECT_EQ(std_text(text).rfind("COM(-2147024809): 0x80070057; ERROR, WIN32, 87 (0x0057)\nIn orv_win_shell.cpp:", 0),
            0u);

  EXPECT_FALSE(get_known_folder_path(out, folder_id::system, 0, nullptr, nullptr));
  EXPECT_EQ(utf8(out), "kept");
}

TEST(Environment, ExpandsReferences) {
  const scoped_variable windir("ORV_TEST_WINDIR", "/opt/win");
  const scoped_variable name("ORV_TEST_NAME", "\xc3\xa9t\xc3\xa9");
  const scoped_variable empty("ORV_TEST_EMPTY", "");
  const scoped_variable missing("ORV_TEST_MISSING", nullptr);
  struct Case {
    const char16_t* input;
    const char* expanded;
  };
  const Case cases[] = {
      {u"%ORV_TEST_WINDIR%\\System32", "/opt/win\\System32"},
      {u"no variables here", "no variables here"},
      {u"", ""},
      {u"a%ORV_TEST_NAME%b",
       "a\xc3\xa9t\xc3\xa9"
       "b"},
      {u"%ORV_TEST_WINDIR%%ORV_TEST_NAME%", "/opt/win\xc3\xa9t\xc3\xa9"},
      {u"[%ORV_TEST_EMPTY%]", "[]"},
      {u"%ORV_TEST_MISSING%\\x", "%ORV_TEST_MISSING%\\x"},
      {u"%ORV_TEST_MISSING%%ORV_TEST_WINDIR%", "%ORV_TEST_MISSING%/opt/win"},
      {u"100%", "100%"},
      {u"%%", "%%"},
      {u"50% of %ORV_TEST_WINDIR", "50% of %ORV_TEST_WINDIR"},
      {u"%orv_test_windir%", "%orv_test_windir%"},  // names are case-sensitive here
  };
  for (const Case& c : cases) {
    wstring out(u"=");
    EXPECT_EQ(utf8(expand_environment_strings(out, c.input)), std::string("=") + c.expanded) << utf8(c.input);
  }
}

TEST(CodePages, ConvertsToMultibyte) {
  struct Case {
    std::u16string text;
    u32 code_page;
    const char* hex;
  };
  const Case cases[] = {
      {u"", 65001, ""},
      {u"\u00e9", 65001, "c3a9"},
      {u"\u00e9", 0, "c3a9"},
      {u"a\U0001F600", 65001, "61f09f9880"},
      {std::u16string(1, char16_t(0xD800)) + u"x", 65001, "efbfbd78"},  // lone surrogates
      {std::u16string(1, char16_t(0xDC00)), 65001, "efbfbd"},
      {u"\u00e9\u20ac\u03a9", 1252, "e9803f"},  // no omega in 1252
      {u"\u0151\u0160", 1250, "f58a"},
      {u"\u00e9", 28591, "e9"},
      {u"\u0151", 28592, "f5"},
      {u"\u00e9", 850, "82"},
      {u"\u0151", 852, "8b"},
      {u"\u0416\u4e2d", 1251, "c63f"},  // iconv; no Han characters in 1251
      {u"\u3042", 932, "82a0"},
      {u"\u3042", 50220, "1b244224221b2842"},  // ISO-2022-JP returns to ASCII at the end
      {u"\u00e9", 28605, "e9"},
      {std::u16string(1, char16_t(0xD800)), 1251, "3f"},
  };
  for (const Case& c : cases) {
    const string converted = to_multibyte(c.text.c_str(), c.code_page);
    EXPECT_EQ(to_hex(testing_support::bytes_of(std_text(converted))), c.hex)
        << c.code_page << " " << utf8(c.text.c_str());
  }
}

TEST(CodePages, UnknownCodePagesThrow) {
  for (const u32 code_page : {12345u, 1200u}) {
    try {
      to_multibyte(u"x", code_page);
      ADD_FAILURE() << code_page;
    } catch (const platform_exception& e) {
      EXPECT_EQ(e.error().code, EINVAL);
      EXPECT_EQ(e.error().domain, &posix::error::domain());
      EXPECT_EQ(std_text(e.message()), "::WideCharToMultiByte( codePage, 0, wstr.data(), wstr.size(), 0, 0, 0, 0)");
    }
  }
  EXPECT_TRUE(to_multibyte(u"", 12345).empty());  // nothing to convert, nothing checked
}

}  // namespace
}  // namespace orv::win
