// The replay program of the test build: runs every input of a fuzz target's
// corpus through the target, as libFuzzer would run a single input, so that
// CTest replays each corpus under the sanitizers.
//   orv_fuzz_replay <target> <folder or file>...
// A folder stands for every regular file in it (sorted by name); the empty
// input always runs first. Fails when the target is unknown, a folder is
// missing or empty (every target keeps seeds), or a target returns non-zero;
// a property a target checks aborts the program.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orv_fuzz_replay.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes.clear();
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// The regular files of a folder, or the path itself when it is a file.
bool inputs_of(const std::string& path, std::vector<std::string>& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    out.push_back(path);
    return true;
  }
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return false;
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string file = path + "/" + entry->d_name;
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(file);
  }
  ::closedir(folder);
  std::sort(files.begin(), files.end());
  out.insert(out.end(), files.begin(), files.end());
  return !files.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <folder or file>...\n", argv[0]);
    return 2;
  }
  const orv_fuzz::target* chosen = nullptr;
  for (const orv_fuzz::target* t = orv_fuzz::targets; t->name != nullptr; ++t) {
    if (std::strcmp(t->name, argv[1]) == 0) chosen = t;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "no fuzz target %s in this build\n", argv[1]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!inputs_of(argv[i], inputs)) {
      std::fprintf(stderr, "%s: no inputs at %s (every target keeps seeds)\n", chosen->name, argv[i]);
      return 1;
    }
  }
  if (chosen->initialize != nullptr) chosen->initialize(&argc, &argv);
  if (chosen->test_one_input(nullptr, 0) != 0) {
    std::fprintf(stderr, "%s: the empty input returned non-zero\n", chosen->name);
    return 1;
  }
  std::vector<uint8_t> bytes;
  for (const std::string& input : inputs) {
    if (!read_file(input, bytes)) {
      std::fprintf(stderr, "%s: cannot read %s\n", chosen->name, input.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", chosen->name, input.c_str(), bytes.size());
    // A copy of exactly the input's size, so that reading past it is caught.
    std::vector<uint8_t> exact(bytes);
    if (chosen->test_one_input(exact.empty() ? nullptr : exact.data(), exact.size()) != 0) {
      std::fprintf(stderr, "%s: %s returned non-zero\n", chosen->name, input.c_str());
      return 1;
    }
  }
  std::printf("%s: %zu inputs replayed\n", chosen->name, inputs.size());
  return 0;
}
