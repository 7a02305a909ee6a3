// orv_test_support.h: helpers shared by the foundation's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "orv_array_ref.h"
#include "orv_string.h"

namespace orv {

// Readable values in test failure messages.
void PrintTo(const string& text, std::ostream* out);
void PrintTo(const wstring& text, std::ostream* out);
void PrintTo(string_const_ref text, std::ostream* out);

namespace testing_support {

inline std::string std_text(string_const_ref text) {
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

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
template <class T>
struct placement {
  alignas(T) unsigned char bytes[sizeof(T)];

  template <class... Args>
  T& construct(Args&&... args) {
    return *::new (static_cast<void*>(bytes)) T(static_cast<Args&&>(args)...);
  }
  T& object() { return *std::launder(reinterpret_cast<T*>(bytes)); }
  void destroy() { object().~T(); }
  template <class Field>
  Field field_at(std::size_t offset) const {
    Field value;
    __builtin_memcpy(&value, bytes + offset, sizeof(Field));
    return value;
  }
};

}  // namespace testing_support
}  // namespace orv
