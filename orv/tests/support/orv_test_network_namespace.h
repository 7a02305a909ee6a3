// orv_test_network_namespace.h: running a test body in a network namespace
// of its own, as `unshare -rn` does: a new user namespace (where the test is
// root) and a new network namespace holding only a loopback interface, so
// tests may add interfaces, routes and addresses and send multicast without
// touching the machine's network.
//
//   const std::string missing = testing_support::run_in_network_namespace(
//       {"ip link set lo up multicast on", "ip route add 224.0.0.0/4 dev lo"}, [] { ... });
//   if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
//
// The body runs in a forked child process: its gtest failures are printed
// there and fail the test through the child's exit status. It must not
// return through the parent's state (anything it changes stays in the
// child). The setup commands run through /bin/sh inside the namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv::testing_support {

// Runs the body as described above. Returns "" when it ran, else why it
// could not run (no user namespaces, a setup command failed, ...).
std::string run_in_network_namespace(const std::vector<std::string>& setup, const std::function<void()>& body);

}  // namespace orv::testing_support

// Skips the test with the reason, or fails it under CI (running_under_ci()).
#define ORV_SKIP_OR_FAIL(reason)                                  \
  do {                                                            \
    if (::orv::testing_support::running_under_ci()) {             \
      FAIL() << (reason);                                         \
    } else {                                                      \
      GTEST_SKIP() << (reason);                                   \
    }                                                             \
  } while (false)
