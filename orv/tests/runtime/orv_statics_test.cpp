// The process-wide statics of the foundation (error and incident domains,
// the start-up counter) are usable from static initialisation before main()
// until the last clean-up after exit() has run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "orv_error.h"
#include "orv_filesystem2_file.h"
#include "orv_incident.h"
#include "orv_time.h"
#include "orv_win_error.h"

namespace orv {
namespace {

// What every static must still give: each domain's name and a code text, and
// an error stack entry formatted with them.
std::string use_the_statics() {
  error_stack errors;
  errors.add(generic_error::domain(), generic_error::subcomponent_failure, location("dir/early.cpp", 13, 7), "note");
  string text;
  errors.format(text);
  text.append("|").append(incident::general::domain().name());
  incident::general::domain().code_text(text.append("|"), incident::general::busy_code);
  for (const error_domain* d : {&filesystem2::file::open_result_base::domain(), &posix::error::domain(),
                                &win::error::domain(), &win::com::error::domain(), &network::winsock_error::domain()}) {
    text.append("|").append(d->name());
  }
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

const char expected[] =
    "GENERIC(3): Subcomponent Failure\nIn early.cpp:7\nNote: note|GENERAL|Busy Code|FILE-OPEN|POSIX|WIN32|COM|WINSOCK";

// Filled by one of the earliest C++ initialisers of this program (constant
// storage: no initialiser of its own runs later).
char g_before_main[256];
struct early_user {
  early_user() {
    const std::string text = use_the_statics();
    std::strncpy(g_before_main, text.c_str(), sizeof g_before_main - 1);
  }
};
__attribute__((init_priority(101))) early_user g_early_user;

// In a second run of this program (started by the test below with the pipe's
// descriptor in ORV_STATICS_PROBE_FD), after exit() has run every clean-up,
// writes what the statics give to that pipe.
__attribute__((destructor)) void report_after_exit_cleanups() {
  const char* fd = std::getenv("ORV_STATICS_PROBE_FD");
  if (fd == nullptr) return;
  const std::string text = use_the_statics();
  if (write(std::atoi(fd), text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(2);
}

TEST(ProcessStatics, UsableBeforeMain) {
  EXPECT_STREQ(g_before_main, expected);
  // Read during static initialisation: before anything that runs now.
  EXPECT_GT(time::hidden::startup_counter(), 0);
  EXPECT_LE(time::hidden::startup_counter(), time::hidden::performance_counter());
}

TEST(ProcessStatics, UsableAfterTheLastExitCleanUp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A whole run of this program without tests: static initialisation,
    // main(), exit() and its clean-ups, then the probe above.
    close(fds[0]);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    setenv("ORV_STATICS_PROBE_FD", std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "orv_tests", "--gtest_filter=-*", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string received;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace orv
