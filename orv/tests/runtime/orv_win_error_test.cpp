#include "orv_win_error.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_test_support.h"
#include "orv_uri.h"

namespace orv::win {
namespace {

using testing_support::std_text;

std::string error_text(const error_domain& domain, i32 code) {
  string out;
  format_error_code(domain, out, code);
  return std_text(out);
}

TEST(PlatformErrors, ComTexts) {
  struct Case {
    u32 hresult;
    const char* text;
  };
  const Case cases[] = {
      {0x80070005, "COM(-2147024891): 0x80070005; ERROR, WIN32, 5 (0x0005)"},
      {0x00000000, "COM(0): 0x00000000; SUCCESS, NULL, 0 (0x0000)"},
      {0x80050001, "COM(-2147155967): 0x80050001; ERROR, ?, 1 (0x0001)"},  // facility 5 is not named
      {0x00090312, "COM(590610): 0x00090312; SUCCESS, SSPI/SECURITY, 786 (0x0312)"},
      {0x8ABC1234, "COM(-1967386060): 0x8ABC1234; ERROR, PIX, 4660 (0x1234)"},  // facility 0xABC
      {0x88890004, "COM(-2004287484): 0x88890004; ERROR, AUDCLNT, 4 (0x0004)"},
      {0x80004001, "COM(-2147467263): 0x80004001; ERROR, NULL, 16385 (0x4001)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(com::error::domain(), static_cast<i32>(c.hresult)), c.text);
  }
  const error_value made = com::make_error(static_cast<i32>(0x80070005));
  EXPECT_EQ(made.code, static_cast<i32>(0x80070005));
  EXPECT_EQ(made.domain, &com::error::domain());
  EXPECT_EQ(std_text(com::facility_name(2748)), "PIX");
  EXPECT_EQ(std_text(com::facility_name(2749)), "?");
  EXPECT_EQ(std_text(com::facility_name(6)), "?");
}

TEST(PlatformErrors, SystemTexts) {
  EXPECT_EQ(error_text(posix::error::domain(), ENOENT), "POSIX(2): 0x00000002; No such file or directory");
  EXPECT_EQ(error_text(posix::error::domain(), EACCES), "POSIX(13): 0x0000000D; Permission denied");
  EXPECT_EQ(error_text(posix::error::domain(), 99999), "POSIX(99999): 0x0001869F; Unknown error 99999");
  string formatted("> ");
  EXPECT_EQ(std_text(posix::error::format(ENOENT, formatted)), "> POSIX(2): 0x00000002; No such file or directory");

  // Windows and Winsock numbers have no message table on this platform.
  EXPECT_EQ(error_text(error::domain(), 5), "WIN32(5): 0x00000005; Cannot obtain error message.");
  string win32;
  EXPECT_EQ(std_text(error::format(0xFFFFFFFFu, win32)), "WIN32(-1): 0xFFFFFFFF; Cannot obtain error message.");
  EXPECT_EQ(error_text(network::winsock_error::domain(), 10054), "WINSOCK(10054): Cannot obtain error message.");

  char buffer[40];
  EXPECT_EQ(format_system_message(buffer, sizeof buffer, 5), 28);
  EXPECT_EQ(std::string(buffer, 28), "Cannot obtain error message.");
  EXPECT_EQ(format_system_message(buffer, 10, 5), 10);
  EXPECT_EQ(std::string(buffer, 10), "Cannot obt");
  EXPECT_EQ(format_system_message(buffer, 0, 5), 0);
}

TEST(PlatformErrors, ExceptionText) {
  const location at("orv/src/linux/orv_file.cpp", 26, 41);
  const platform_exception e(error_value{EACCES, &posix::error::domain()}, at, "::open(path, flags)");
  string what;
  e.what(what);
  EXPECT_EQ(std_text(what), "POSIX(13): 0x0000000D; Permission denied\nIn orv_file.cpp:41\nNote: ::open(path, flags)");
  EXPECT_EQ(
      std_text(e.format()),
      "POSIX(13): 0x0000000D; Permission denied\nIn orv_file.cpp:41\nNote: ::open(path, flags) [orv_file.cpp:41]");
  EXPECT_EQ(e.where().line, 41);

  // Copies share the message; moves take it over.
  platform_exception copy(e);
  EXPECT_EQ(std_text(copy.message()), "::open(path, flags)");
  platform_exception moved(std::move(copy));
  EXPECT_EQ(std_text(moved.message()), "::open(path, flags)");
  EXPECT_EQ(moved.error().code, EACCES);
  moved = e;
  EXPECT_EQ(std_text(moved.message()), "::open(path, flags)");

  // Without a message there is no note line.
  const platform_exception bare(error_value{5, &error::domain()}, at, "");
  string bare_what;
  EXPECT_EQ(std_text(bare.what(bare_what)), "WIN32(5): 0x00000005; Cannot obtain error message.\nIn orv_file.cpp:41");
}

struct logged {
  std::string message;
  std::string system_error;
  u32 severity;
  std::string origin;
};
std::vector<logged> g_logged;

class PlatformErrorLog : public testing::Test {
 protected:
  void SetUp() override {
    g_logged.clear();
    incident::hidden::set_synchronous_handler([](const incident::entry& e) {
      g_logged.push_back(
          {std_text(e.message), std_text(e.attributes.get("System Error").ref()), e.severity, std_text(e.origin)});
    });
  }
  void TearDown() override { incident::hidden::set_synchronous_handler(nullptr); }

  struct handlers_only : incident::consumer {
    handlers_only()
        : consumer("handlers", orv::make_shared<incident::filter>(
                                   [](const incident::filter_input&) { return incident::for_handlers; })) {}
    void consume(const shared_ptr<incident::entry>&) override {}
  };
  message_loop loop_;
  handlers_only consumer_;
};

TEST_F(PlatformErrorLog, ThrowingLogsTheFailedCall) {
  try {
    throw_platform_exception(ENOENT, ORV_HERE, "::open(\"%%{x}\")", true);
    ADD_FAILURE() << "no exception";
  } catch (const platform_exception& e) {
    EXPECT_EQ(e.error().code, ENOENT);
    EXPECT_EQ(e.error().domain, &posix::error::domain());
    EXPECT_EQ(std_text(e.message()), "::open(\"%%{x}\")");
  }
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].message, "::open(\"%{x}\")");  // format escapes resolved
  EXPECT_EQ(g_logged[0].system_error, "POSIX(2): 0x00000002; No such file or directory");
  EXPECT_EQ(g_logged[0].severity, incident::debug_severity);
  EXPECT_EQ(g_logged[0].origin.rfind("orv_win_error_test.cpp:", 0), 0u);

  // Without the log flag nothing is reported.
  EXPECT_THROW(throw_platform_exception(EINVAL, ORV_HERE, "x", false), platform_exception);
  EXPECT_EQ(g_logged.size(), 1u);

  // An error value of another domain keeps its domain.
  try {
    throw_platform_exception(com::make_error(com::e_notimpl), ORV_HERE, "create", true);
  } catch (const platform_exception& e) {
    EXPECT_EQ(e.error().domain, &com::error::domain());
  }
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[1].system_error, "COM(-2147467263): 0x80004001; ERROR, NULL, 16385 (0x4001)");

  log_system_error(EACCES, ORV_HERE, "::unlink(path)");
  ASSERT_EQ(g_logged.size(), 3u);
  EXPECT_EQ(g_logged[2].message, "::unlink(path)");
  EXPECT_EQ(g_logged[2].system_error, "POSIX(13): 0x0000000D; Permission denied");
}

TEST(PlatformErrors, NoDeviceEnumeratorOnThisPlatform) {
  int dummy = 0;
  void* enumerator = &dummy;
  EXPECT_EQ(com::create_device_enumerator(&enumerator), com::e_notimpl);
  EXPECT_EQ(enumerator, nullptr);
}

}  // namespace
}  // namespace orv::win
