#include "orv_test_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orv_ascii.h"
#include "orv_memory.h"

namespace orv {

void PrintTo(const string& text, std::ostream* out) {
  PrintTo(text.ref(), out);
}

void PrintTo(const wstring& text, std::ostream* out) {
  *out << "u\"";
  for (const char16_t c : text) {
    if (c >= 0x20 && c < 0x7f) {
      *out << static_cast<char>(c);
    } else {
      *out << "\\u" << std::hex << static_cast<unsigned>(c) << std::dec;
    }
  }
  *out << '"';
}

void PrintTo(string_const_ref text, std::ostream* out) {
  *out << ::testing::PrintToString(testing_support::std_text(text));
}

namespace testing_support {
namespace {

std::vector<release_recorder::block>& recorded() {
  static std::vector<release_recorder::block> blocks;
  return blocks;
}

void record(const void* block, std::size_t bytes) {
  const auto* data = static_cast<const unsigned char*>(block);
  bool zero = true;
  for (std::size_t i = 0; i < bytes; ++i) zero = zero && data[i] == 0;
  recorded().push_back({bytes, zero});
}

}  // namespace

release_recorder::release_recorder() {
  recorded().clear();
  hidden::set_release_observer(&record);
}

release_recorder::~release_recorder() {
  hidden::set_release_observer(nullptr);
  recorded().clear();
}

const std::vector<release_recorder::block>& release_recorder::blocks() const {
  return recorded();
}

bool release_recorder::all_wiped() const {
  if (recorded().empty()) return false;
  for (const block& b : recorded()) {
    if (!b.all_zero) return false;
  }
  return true;
}

void release_recorder::clear() {
  recorded().clear();
}

command_result run_command(const std::string& shell_command) {
  command_result result{-1, {}};
  FILE* pipe = ::popen((shell_command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << shell_command;
    return result;
  }
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

bool tool_installed(const std::string& name) {
  return run_command("command -v " + shell_quote(name)).exit_code == 0;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<u8> from_hex(std::string_view hex) {
  std::vector<u8> bytes;
  int high = -1;
  for (const char c : hex) {
    const int value = ascii::hex_value(c);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<u8>(high << 4 | value));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits in " << hex;
  return bytes;
}

std::vector<u8> vector_of(array_const_ref<u8> bytes) {
  return std::vector<u8>(bytes.begin(), bytes.end());
}

std::vector<u8> plain_bytes(const hidden::secret_bytes& secret) {
  const hidden::secret_bytes::reader reader(secret);
  return vector_of(reader.bytes());
}

std::string to_hex(array_const_ref<u8> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const u8 b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string read_test_data(const std::string& relative_path) {
  const std::string path = std::string(ORV_TESTDATA_DIR) + "/" + relative_path;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace testing_support
}  // namespace orv
