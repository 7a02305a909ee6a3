#include "Broadsoft_Xsi_Document.h"

#include "orv_convert.h"
#include "orv_xml_writer.h"

namespace Broadsoft::Xsi {

orv::auto_ptr<orv::xml::tree> makeValueElement(orv::string_const_ref name, orv::string_const_ref value) {
  auto element = orv::auto_ptr<orv::xml::tree>(new orv::xml::tree(orv::stable_string(name)));
  if (!value.empty()) {
    element->data = orv::stable_string(value);
  } else {
    // The prefix is "xs", as the servers read it.
    element->attributes.append("xmlns:xs", kSchemaInstanceNamespace);
    element->attributes.append("xs:nil", "true");
  }
  return element;
}

bool parseBool(orv::string_const_ref text, bool& out) noexcept {
  if (orv::string::equals_nocase(text, "true")) {
    out = true;
    return true;
  }
  if (orv::string::equals_nocase(text, "false")) {
    out = false;
    return true;
  }
  return false;
}

bool parseNumber(orv::string_const_ref text, orv::i32& out) noexcept {
  orv::i64 value = 0;
  orv::string_const_ref rest;
  if (!orv::parse_int(value, INT32_MIN, INT32_MAX, text, &rest) || !rest.empty()) return false;
  out = static_cast<orv::i32>(value);
  return true;
}

orv::string_const_ref childText(const orv::xml::tree& parent, orv::string_const_ref name) noexcept {
  return parent.child(name).data.ref();
}

bool readDocument(const orv::array<orv::u8>& body, orv::string_const_ref root, orv::xml::tree& out) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(body.data()), body.size());
  return orv::xml::parse(out, text) && out.name.ref() == root;
}

orv::array<orv::u8> documentBody(const orv::xml::tree& document) {
  const orv::string text = orv::xml::to_pretty_string(document, 2, 0);
  orv::array<orv::u8> body;
  body.append(reinterpret_cast<const orv::u8*>(text.data()), text.size());
  return body;
}

orv::xml::tree xsiDocument(orv::string_const_ref root) {
  orv::xml::tree document{orv::stable_string(root)};
  document.attributes.append("xmlns", kXsiNamespace);
  return document;
}

}  // namespace Broadsoft::Xsi
