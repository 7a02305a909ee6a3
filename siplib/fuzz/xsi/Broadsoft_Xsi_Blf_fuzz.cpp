// Fuzz target of the busy-lamp user lists: the input up to the first NUL is
// a "monitoredUserList" document, the rest lines of edits ("+id" adds,
// "-id" removes). The user-id order is not transitive, so the lists live by
// bisection alone; properties checked beside bounds:
// - a list read from a document is strictly ascending between neighbours
//   and holds no empty id;
// - the same input gives the same lists, read and edited twice.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Broadsoft_Xsi_Blf.h"
#include "orv_fuzz_check.h"

namespace {

using Broadsoft::Xsi::Blf;

struct Lists {
  orv::array<Blf::User> monitored;
  orv::array<orv::string> additions;
  orv::array<orv::string> removals;
};

Lists run(orv::string_const_ref document, orv::string_const_ref edits) {
  Lists lists;
  orv::xml::tree tree;
  if (orv::xml::parse(tree, document)) lists.monitored = Blf::readUsers(tree);
  for (orv::i32 i = 1; i < lists.monitored.size(); ++i) {
    ORV_FUZZ_CHECK(Blf::compareUserIds(lists.monitored[i - 1].userId.ref(), lists.monitored[i].userId.ref()) < 0);
  }
  for (const auto& user : lists.monitored) ORV_FUZZ_CHECK(!user.userId.empty());
  orv::string_tokenizer lines(edits);
  orv::string_const_ref line;
  while (lines.next(line, "\n")) {
    if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
    Blf::editLists(lists.monitored, lists.additions, lists.removals, line.sub(1), line[0] == '+');
  }
  return lists;
}

bool sameIds(const orv::array<orv::string>& a, const orv::array<orv::string>& b) {
  if (a.size() != b.size()) return false;
  for (orv::i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, size);
  const size_t split = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
  const orv::string_const_ref document(text, static_cast<orv::i32>(split));
  const orv::string_const_ref edits = split < size ? orv::string_const_ref(text + split + 1, static_cast<orv::i32>(size - split - 1))
                                                   : orv::string_const_ref();
  const Lists first = run(document, edits);
  const Lists second = run(document, edits);
  ORV_FUZZ_CHECK(first.monitored.size() == second.monitored.size());
  for (orv::i32 i = 0; i < first.monitored.size(); ++i) {
    ORV_FUZZ_CHECK(first.monitored[i].userId == second.monitored[i].userId);
  }
  ORV_FUZZ_CHECK(sameIds(first.additions, second.additions) && sameIds(first.removals, second.removals));
  return 0;
}
