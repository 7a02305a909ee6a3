#include "orv_test_network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orv::testing_support {
namespace {

// Exit statuses of the child that mean "could not run".
constexpr int kNoNamespace = 90;
constexpr int kSetupFailed = 91;

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

std::string run_in_network_namespace(const std::vector<std::string>& setup, const std::function<void()>& body) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe2() failed";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return "fork() failed";
  if (child == 0) {
    ::close(report[0]);
    ::alarm(120);  // a hung body ends instead of holding the test run
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      const std::string why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
      (void)::write(report[1], why.data(), why.size());
      ::_exit(kNoNamespace);
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    for (const std::string& command : setup) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        const std::string why = "network namespace set-up failed (is iproute2 installed?): " + command;
        (void)::write(report[1], why.data(), why.size());
        ::_exit(kSetupFailed);
      }
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(report[1]);
  std::string why;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(report[0], chunk, sizeof chunk)) > 0) why.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == kNoNamespace || WEXITSTATUS(status) == kSetupFailed)) return why;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the body in the network namespace failed (its messages are above); status " << status;
  return "";
}

}  // namespace orv::testing_support
