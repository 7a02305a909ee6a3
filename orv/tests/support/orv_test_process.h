// orv_test_process.h: a peer program run by a test (openssl s_server or
// s_client …): started with its standard input an open pipe (so that it
// does not end at end of input), its standard output and error written to
// a file, and ended by its process id (SIGTERM, then reaped) in stop() or
// at the latest in the destructor.
// Thread: the test's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orv::testing_support {

class spawned_tool {
 public:
  // argv[0] is looked up on the PATH; started() says whether it runs.
  // "python3" is the system's interpreter when there is one: a version
  // manager's shim on the PATH can take seconds to start on a loaded
  // machine, longer than a test waits for its peer to answer.
  spawned_tool(std::vector<std::string> argv, const std::string& output_path) {
    if (!argv.empty() && argv[0] == "python3" && access("/usr/bin/python3", X_OK) == 0) argv[0] = "/usr/bin/python3";
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    input_ = input[1];
  }
  ~spawned_tool() { stop(); }
  spawned_tool(const spawned_tool&) = delete;
  spawned_tool& operator=(const spawned_tool&) = delete;

  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace orv::testing_support
