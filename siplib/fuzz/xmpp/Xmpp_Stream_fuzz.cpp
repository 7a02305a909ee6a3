// Fuzz target of the XMPP stream reader. The input is the server's side of a
// stream; its first byte seeds the sizes of the reads. Properties checked
// beside survival: reading the bytes whole and in reads of those sizes gives
// the same stanzas and the same end; and every stanza, resolved and written
// back as we write stanzas, reads back to the same resolved names,
// attributes and texts (where the written form can carry them: see
// isWritable()).
#include <cstddef>
#include <cstdint>

#include "Xmpp_Namespaces.h"
#include "Xmpp_Stream.h"
#include "orv_array.h"
#include "orv_base64.h"
#include "orv_fuzz_check.h"
#include "orv_xml_tree.h"

namespace {

using Reader = Xmpp::Stream::Xml;

void drain(Reader& reader, orv::array<orv::xml::tree>& out) {
  while (reader.hasStanza()) reader.take(out.emplace_back());
}

// Feeds until the reader refuses; the split is deterministic in the seed.
void feedInReads(Reader& reader, orv::array_const_ref<orv::u8> bytes, orv::u32 seed) {
  orv::i32 at = 0;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const orv::i32 piece = 1 + static_cast<orv::i32>((seed >> 16) % 97);
    const orv::i32 taken = piece < bytes.size() - at ? piece : bytes.size() - at;
    if (!reader.feed(bytes.sub(at, taken))) return;
    at += taken;
  }
}

// Whether the writer can carry the resolved stanza unchanged: every element
// is plain outside namespaced elements or named with a table prefix. Names
// of namespaces outside the table (the URI as prefix) and plain elements
// inside a namespaced one have no faithful default-namespace form, and a
// text that is exactly one CDATA section is written as that section (a
// writer rule for callers that store sections).
bool isWritable(const orv::xml::tree& node, bool insideNamespace) {
  const orv::string_const_ref name = node.name.ref();
  orv::i32 colon = name.size();
  while (colon > 0 && name[colon - 1] != ':') --colon;
  if (colon == 0) {
    if (insideNamespace) return false;
  } else {
    const orv::string_const_ref prefix = name.sub(0, colon - 1);
    bool inTable = false;
    for (const auto& entry : Xmpp::prefixTable()) inTable = inTable || entry.value.ref() == prefix;
    if (inTable) {
      insideNamespace = true;
    } else if (prefix.find_ignore_case(":") != orv::not_found || prefix.find_ignore_case("/") != orv::not_found) {
      return false;
    }
  }
  const orv::string_const_ref data = node.data.ref();
  if (data.size() >= 12 && data.sub(0, 9) == orv::string_const_ref("<![CDATA[")) return false;
  for (const orv::xml::tree* child : node.children) {
    if (!isWritable(*child, insideNamespace)) return false;
  }
  return true;
}

// Removes the prefix declarations the resolution leaves: they repeat what
// the names say, and an element that merely re-declares its parent's
// namespace has no such declaration in the written form.
void dropDeclarations(orv::xml::tree& node) {
  for (orv::i32 i = node.attributes.size(); i-- > 0;) {
    const orv::string_const_ref key = node.attributes.pair(i).key.ref();
    if (key.size() >= 5 && key.sub(0, 5) == orv::string_const_ref("xmlns")) node.attributes.erase(i);
  }
  for (orv::xml::tree* child : node.children) dropDeclarations(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const orv::array_const_ref<orv::u8> bytes(data + 1, static_cast<orv::i32>(size - 1));

  Reader whole;
  (void)whole.feed(bytes);
  Reader split;
  feedInReads(split, bytes, data[0]);
  orv::array<orv::xml::tree> first;
  orv::array<orv::xml::tree> second;
  drain(whole, first);
  drain(split, second);
  ORV_FUZZ_CHECK(first.size() == second.size());
  for (orv::i32 i = 0; i < first.size(); ++i) ORV_FUZZ_CHECK(first[i] == second[i]);
  ORV_FUZZ_CHECK(whole.failure() == split.failure());
  ORV_FUZZ_CHECK(whole.isRootClosed() == split.isRootClosed());
  ORV_FUZZ_CHECK(whole.isRootSeen() == split.isRootSeen());

  for (orv::xml::tree& stanza : first) {
    Xmpp::resolveNames(stanza);
    if (!isWritable(stanza, false)) continue;
    orv::string written("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
    written.append(Xmpp::stanzaText(stanza).ref());
    Reader again;
    ORV_FUZZ_CHECK(again.feed(orv::bytes_of(written.ref())));
    ORV_FUZZ_CHECK(again.queued() == 1);
    orv::xml::tree reread;
    again.take(reread);
    Xmpp::resolveNames(reread);
    dropDeclarations(reread);
    orv::xml::tree names(stanza);
    dropDeclarations(names);
    ORV_FUZZ_CHECK(reread == names);
  }
  return 0;
}
