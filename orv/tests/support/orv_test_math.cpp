#include "orv_test_math.h"

#include <vector>

#include "orv_math_words.h"
#include "orv_test_support.h"

namespace orv::testing_support {

math::unbounded_unsigned_integer integer_of_hex(std::string hex) {
  if (hex.size() % 2 != 0) hex.insert(0, "0");
  const std::vector<u8> bytes = from_hex(hex);
  math::unbounded_unsigned_integer value;
  value.assign_bytes(bytes_of(bytes));
  return value;
}

std::string hex_of(array_const_ref<u32> value) {
  std::vector<u8> bytes(static_cast<std::size_t>(value.size()) * 4);
  (void)math::to_bytes(array_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())), value);
  const std::string hex = to_hex(bytes_of(bytes));
  const std::size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

}  // namespace orv::testing_support
