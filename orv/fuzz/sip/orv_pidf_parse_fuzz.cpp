// Fuzz target of the PIDF parser (presence::parse) and writer, the input
// being an XML body.
// Properties: a refused document leaves the output document untouched; an
// accepted one, written with everything allowed and read again, writes a
// text that reads back to itself (one round may still normalise what the
// XML layer writes differently from how it was received, such as control
// characters); a politely blocked watcher gets only tuples with the basic
// status "closed"; block gets the root alone. The XML reader takes raw NUL
// bytes, which XML 1.0 cannot carry and the XML writer refuses: a document
// holding one is written only once, and must be refused there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orv_exception.h"
#include "orv_fuzz_check.h"
#include "orv_pidf.h"
#include "orv_xml_writer.h"

namespace {

using namespace orv;
using namespace orv::pidf;

enum class read_result { not_xml, refused, read };

read_result parse_text(presence& out, string_const_ref text) {
  auto_ptr<xml::tree> tree = make_auto<xml::tree>();
  if (!xml::parse(*tree, text)) return read_result::not_xml;
  return presence::parse(out, std::move(tree)) ? read_result::read : read_result::refused;
}

// A written document parses back, unless the XML layer cannot read its own
// text (it keeps names it does not check, such as "/a", and writes them
// back as they are); that is not this parser's concern.
bool reread(presence& out, string_const_ref text) {
  const read_result result = parse_text(out, text);
  ORV_FUZZ_CHECK(result != read_result::refused);
  return result == read_result::read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  presence doc;
  doc.entity = "kept";
  find_or_add_tuple(doc.tuples, "kept");
  if (parse_text(doc, text) != read_result::read) {
    ORV_FUZZ_CHECK(doc.entity.ref() == string_const_ref("kept") && doc.tuples.size() == 1 && doc.persons.empty());
    return 0;
  }

  const permissions all{allow, 1, 1, 1, 1, 1};
  xml::tree out;
  doc.to_xml(out, doc.entity, all);
  string first;
  try {
    first = xml::to_string(out);
  } catch (const general_exception&) {
    ORV_FUZZ_CHECK(std::memchr(data, 0, size) != nullptr);
    return 0;
  }
  presence again;
  if (!reread(again, first)) return 0;
  ORV_FUZZ_CHECK(again.tuples.size() == doc.tuples.size() && again.persons.size() == doc.persons.size());
  again.to_xml(out, again.entity, all);
  const string second = xml::to_string(out);
  presence third;
  if (!reread(third, second)) return 0;
  ORV_FUZZ_CHECK(third.entity.ref() == again.entity.ref());
  third.to_xml(out, third.entity, all);
  ORV_FUZZ_CHECK(xml::to_string(out).ref() == second.ref());

  doc.to_xml(out, "sip:watched@example.com", permissions{polite_block, 1, 1, 1, 1, 1});
  ORV_FUZZ_CHECK(out.children.size() == doc.tuples.size());
  for (const xml::tree* tuple : out.children) {
    ORV_FUZZ_CHECK(tuple->children.size() == 1 && tuple->children[0]->children.size() == 1);
    ORV_FUZZ_CHECK(tuple->children[0]->children[0]->data.ref() == string_const_ref("closed"));
  }
  doc.to_xml(out, "sip:watched@example.com", permissions{block, 1, 1, 1, 1, 1});
  ORV_FUZZ_CHECK(out.children.empty() && out.attributes.size() == 7);
  return 0;
}
