// Fuzz target of the merge of a provisioned document into a stored one.
// The input is two XML documents separated by a NUL byte: the stored
// container and the incoming section, whose children are tagged with the
// provisioning source and merged one by one.
// Properties: a merge that is refused or loses leaves the target exactly as
// it was; a merge that takes the node leaves the stored value with the
// node's provenance; the result is written and parses back equal (within
// the parser's depth); merging the same section again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Softphone_Mergeable.h"
#include "orv_fuzz_check.h"
#include "orv_xml_writer.h"

namespace {

using orv::xml::tree;
using namespace Softphone::Mergeable;

void mergeEach(tree& target, const tree& section, const Filter::Base& filter) {
  for (const tree* child : section.children) {
    const tree before(target);
    if (!merge(target, *child, filter)) {
      ORV_FUZZ_CHECK(target == before);
      continue;
    }
    const tree& stored = target.child(child->name);
    ORV_FUZZ_CHECK(!stored.name.empty());
    if (before.children.find_next(child->name) >= 0) {
      ORV_FUZZ_CHECK(stored.attributes.get("source") == child->attributes.get("source"));
      ORV_FUZZ_CHECK(stored.attributes.get("priority") == child->attributes.get("priority"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 15) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const void* separator = std::memchr(text, 0, size);
  if (separator == nullptr) return 0;
  const orv::i32 split = static_cast<orv::i32>(static_cast<const char*>(separator) - text);
  tree target;
  tree incoming;
  if (!orv::xml::parse(target, orv::string_const_ref(text, split))) return 0;
  if (!orv::xml::parse(incoming, orv::string_const_ref(text + split + 1, static_cast<orv::i32>(size) - split - 1))) {
    return 0;
  }

  const tree section = makeTaggedNode(incoming, Source::provisioning());
  const Filter::AllAllowed all;
  mergeEach(target, section, all);

  tree reread;
  ORV_FUZZ_CHECK(orv::xml::parse(reread, orv::xml::to_string(target)));
  ORV_FUZZ_CHECK(reread == target);

  const tree merged(target);
  mergeChildren(target, section, all);
  ORV_FUZZ_CHECK(target == merged);
  return 0;
}
