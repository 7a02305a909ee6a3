// orv_test_support.h: helpers shared by the foundation's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_array_ref.h"
#include "orv_cpu.h"
#include "orv_secret_bytes.h"
#include "orv_exception.h"
#include "orv_memory.h"
#include "orv_string.h"

namespace orv {

// Readable values in test failure messages.
void PrintTo(const string& text, std::ostream* out);
void PrintTo(const wstring& text, std::ostream* out);
void PrintTo(string_const_ref text, std::ostream* out);

namespace testing_support {

// The bytes of a literal, embedded NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

inline string_const_ref view_of(const std::string& text) {
  return string_const_ref(text.data(), static_cast<i32>(text.size()));
}

inline std::string std_text(string_const_ref text) {
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// UTF-8 of UTF-16 text (paths, shell texts), for comparisons and messages.
inline std::string utf8(wstring_const_ref text) {
  string out;
  out.append_utf16(text);
  return std_text(out);
}

// Bytes from hexadecimal text (pairs of digits; anything else is skipped, so
// vectors may be split by spaces), and lower-case hexadecimal text of bytes.
std::vector<u8> from_hex(std::string_view hex);
std::string to_hex(array_const_ref<u8> bytes);
// A copy of the bytes, and of a secret string's plain bytes.
std::vector<u8> vector_of(array_const_ref<u8> bytes);
std::vector<u8> plain_bytes(const hidden::secret_bytes& secret);
inline array_const_ref<u8> bytes_of(const std::vector<u8>& bytes) {
  return array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}
inline array_const_ref<u8> bytes_of(std::string_view text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

// The hexadecimal digest of a message through a digest engine.
template <class Engine>
std::string digest_hex(array_const_ref<u8> message) {
  Engine engine;
  engine.put(message);
  return to_hex(engine.finish().ref());
}
template <class Engine>
std::string digest_hex(std::string_view message) {
  return digest_hex<Engine>(bytes_of(message));
}

// Runs the body on every code path of the cryptography this machine has:
// the portable path always, the accelerated one (AES-NI, SHA extensions,
// MULX with ADX, AVX-512 IFMA) when the processor offers it, and on
// processors with IFMA also the scalar accelerations alone (the big-number
// path of processors without it). The setting is restored afterwards.
template <class Body>
void for_each_cpu_path(Body body) {
  const bool any = cpu::processor_has_aes() || cpu::processor_has_sha() || cpu::processor_has_mulx() ||
                   cpu::processor_has_ifma();
  for (const cpu::acceleration mode :
       {cpu::acceleration::portable_only, cpu::acceleration::scalar_only, cpu::acceleration::automatic}) {
    if (mode == cpu::acceleration::scalar_only && !cpu::processor_has_ifma()) continue;
    if (mode == cpu::acceleration::automatic && !any) continue;
    SCOPED_TRACE(mode == cpu::acceleration::automatic     ? "accelerated path"
                 : mode == cpu::acceleration::scalar_only ? "scalar accelerated path"
                                                          : "portable path");
    cpu::set_acceleration(mode);
    body();
  }
  cpu::set_acceleration(cpu::acceleration::automatic);
}

// The message of the `orv::general_exception` the body throws; "" when it
// throws none.
template <class Body>
std::string failure_message(Body body) {
  try {
    body();
  } catch (const general_exception& e) {
    return std_text(e.message());
  }
  return "";
}

// The whole contents of a file below the test data folder (testdata/);
// fails the current test when it cannot be read.
std::string read_test_data(const std::string& relative_path);

// Runs a command through /bin/sh; returns its exit status (-1 when it did not
// exit normally) and what it wrote to standard output and standard error.
struct command_result {
  int exit_code;
  std::string output;
};
command_result run_command(const std::string& shell_command);
// The command text for a path or argument: single-quoted for /bin/sh.
std::string shell_quote(const std::string& text);

// Tests that need something from outside the program (a tool, a Python
// module, a second file system) say so with ORV_REQUIRE or ORV_REQUIRE_TOOL
// at their start. When it is missing, the test is skipped with its name;
// under CI (CI=true in the environment) it fails instead, because
// scripts/setup installs everything the tests use and nothing may be skipped
// there unseen.
bool running_under_ci();
// Whether a program of that name is on the PATH.
bool tool_installed(const std::string& name);

#define ORV_REQUIRE(available, what)                                                                     \
  do {                                                                                                   \
    if (!(available)) {                                                                                  \
      if (::orv::testing_support::running_under_ci()) {                                                  \
        GTEST_FAIL() << "missing under CI: " << (what) << " (scripts/setup installs what tests use)";    \
      } else {                                                                                           \
        GTEST_SKIP() << "missing: " << (what) << " (scripts/setup installs what tests use)";             \
      }                                                                                                  \
    }                                                                                                    \
  } while (0)
#define ORV_REQUIRE_TOOL(name) ORV_REQUIRE(::orv::testing_support::tool_installed(name), name)

// Records every block the foundation releases while it is alive: its size and
// whether it held only zero bytes at that moment.
class release_recorder {
 public:
  struct block {
    std::size_t bytes;
    bool all_zero;
  };

  release_recorder();
  ~release_recorder();
  release_recorder(const release_recorder&) = delete;
  release_recorder& operator=(const release_recorder&) = delete;

  const std::vector<block>& blocks() const;
  // True when at least one block was released and every one was zero-filled.
  bool all_wiped() const;
  void clear();
};

// Storage in which a test builds an object, destroys it explicitly, and then
// reads what the destructor left in its fields.
// The storage starts filled with a non-zero pattern that the optimiser must
// keep (stores before a constructor are otherwise dead, and at -O2 GCC drops
// them), so a byte the object neither writes nor wipes, padding included,
// still holds the pattern after destroy() in every build.
template <class T>
struct placement {
  static constexpr unsigned char pattern = 0xa5;
  alignas(T) unsigned char bytes[sizeof(T)];

  placement() noexcept {
    __builtin_memset(bytes, pattern, sizeof(bytes));
    hidden::keep_stores(bytes);
  }
  template <class... Args>
  T& construct(Args&&... args) {
    return *::new (static_cast<void*>(bytes)) T(std::forward<Args>(args)...);
  }
  T& object() { return *std::launder(reinterpret_cast<T*>(bytes)); }
  void destroy() {
    object().~T();
    hidden::keep_stores(bytes);  // the reads below see what the destructor stored
  }
  // After destroy(): every byte of the object is zero.
  bool all_zero() const {
    for (const unsigned char byte : bytes) {
      if (byte != 0) return false;
    }
    return true;
  }
  template <class Field>
  Field field_at(std::size_t offset) const {
    Field value;
    __builtin_memcpy(&value, bytes + offset, sizeof(Field));
    return value;
  }
};

}  // namespace testing_support
}  // namespace orv

// Ends the current test for want of a tool: a failure under CI, elsewhere a
// skip that names the tool.
#define ORV_MISSING_TOOL(tool)                                            \
  do {                                                                    \
    if (::orv::testing_support::running_under_ci()) {                     \
      FAIL() << (tool) << " is missing (required under CI)";              \
    }                                                                     \
    GTEST_SKIP() << (tool) << " is missing";                              \
  } while (false)
