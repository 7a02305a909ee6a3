// orv_test_files.h: a temporary folder for the tests of the file layer,
// removed with everything in it at the end of the test, and small helpers
// that reach the files without the code under test.
#pragma once

#include <string>

#include "orv_path.h"
#include "orv_string.h"

namespace orv::testing_support {

class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  // The folder's path, and the path of a name inside it.
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  // The same as native text of the file layer.
  wstring native(const std::string& name = "") const;

 private:
  std::string path_;
};

wstring native_text(const std::string& path);
// The file layer's path of a text.
filesystem2::path path_of(const std::string& path);
// Writes or reads a whole file with the C library; reading a missing file
// fails the test and gives "".
void put_file(const std::string& path, const std::string& content);
std::string file_content(const std::string& path);
bool exists(const std::string& path);
// Whether the tests run with root's rights, which pass permission checks.
bool running_as_root();

}  // namespace orv::testing_support
