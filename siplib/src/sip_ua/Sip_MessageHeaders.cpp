// Sip_MessageHeaders.cpp: the same-response test and extension headers.
#include "Sip_MessageHeaders.h"

#include "orv_sip_tree.h"
#include "orv_string.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::string_const_ref;
using orv::xml::tree;

string_const_ref branchOf(const tree& response) noexcept {
  return response.child(names::headers)
      .child("Via-List")
      .child("Via")
      .child(names::params)
      .attributes.get("branch")
      .ref();
}

constexpr const char* kExtensionHeaders[] = {
    "Alert-Info",    "Call-Info-List", "Diversion",   "Min-SE",          "P-Asserted-Identity", "P-Preferred-Identity",
    "Remote-Party-ID", "Retry-After",  "Session-Expires", "Supported-List", "Unsupported-List",
};

}  // namespace

bool isSameResponse(const tree& first, const tree& second) noexcept {
  for (const char* key : {names::host, names::port, names::transport, names::version, names::code, names::phrase}) {
    if (!(first.attributes.get(key) == second.attributes.get(key))) return false;
  }
  const tree& firstCSeq = first.child(names::headers).child("CSeq");
  const tree& secondCSeq = second.child(names::headers).child("CSeq");
  return firstCSeq.attributes.get(names::method) == secondCSeq.attributes.get(names::method) &&
         firstCSeq.data == secondCSeq.data && branchOf(first) == branchOf(second);
}

bool isExtensionHeader(const tree& header) noexcept {
  const string_const_ref name = header.name.ref();
  if (name.size() >= 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') return true;
  for (const char* listed : kExtensionHeaders) {
    if (orv::string::equals_nocase(name, listed)) return true;
  }
  return false;
}

void copyExtensionHeaders(orv::auto_ptr_array<tree>& target, const orv::auto_ptr_array<tree>& source) {
  for (const tree* header : source) {
    if (!isExtensionHeader(*header)) continue;
    for (orv::i32 i = target.size(); i-- > 0;) {
      if (orv::string::equals_nocase(target[i]->name.ref(), header->name.ref())) target.release_at(i).reset();
    }
  }
  for (const tree* header : source) {
    if (isExtensionHeader(*header)) target.push_back(*header);
  }
}

}  // namespace Sip
