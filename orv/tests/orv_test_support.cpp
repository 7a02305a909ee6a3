/*
 * Prints the program's strings readably in failed assertions and records whether memory held only
 * zeros when it was released. While a release_recorder lives, `record` is the release observer and
 * adds one block per release to a static list. All recorders share that list and the one observer,
 * so a second recorder would empty the first one's list and, when destroyed, end its recording.
 */
#include "orv_test_support.h"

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
  // Without this, a test that released nothing would pass.
  if (recorded().empty()) return false;
  for (const block& b : recorded()) {
    if (!b.all_zero) return false;
  }
  return true;
}

void release_recorder::clear() {
  recorded().clear();
}

}  // namespace testing_support
}  // namespace orv
