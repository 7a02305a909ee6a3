#include "orv_test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orv::testing_support {

temp_folder::temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-files-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

temp_folder::~temp_folder() {
  // Folders a test made unreadable must open again to be removed.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ignored);
}

wstring temp_folder::native(const std::string& name) const {
  return native_text(name.empty() ? path_ : at(name));
}

wstring native_text(const std::string& path) {
  return wstring::from_utf8(string_const_ref(path.data(), static_cast<i32>(path.size())));
}

filesystem2::path path_of(const std::string& path) {
  filesystem2::path parsed;
  filesystem2::path::parse(parsed, native_text(path));
  return parsed;
}

void put_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

}  // namespace orv::testing_support
