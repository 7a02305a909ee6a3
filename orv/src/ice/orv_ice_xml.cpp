// orv_ice_xml.cpp: ICE dumps; see orv_ice_xml.h.
#include "orv_ice_xml.h"

#include "orv_base64.h"
#include "orv_format.h"
#include "orv_xml_writer.h"

namespace orv::network::ice {
namespace {

void set(xml::tree& element, string_const_ref key, string_const_ref value) {
  element.attributes[key].value = stable_string(value);
}

template <class T>
void set_number(xml::tree& element, string_const_ref key, T value) {
  string text;
  text.append_format("%{}", value);
  set(element, key, text);
}

string address_text(const orv::network::address& value) { return value.format(); }

void pair_attributes(const candidate_pair& value, xml::tree& element) {
  set_number(element, "Id", value.id);
  set_number(element, "Priority", value.priority);
  set(element, "Foundation", value.foundation);
  set(element, "Nominated", value.nominated ? "Yes" : "No");
  set(element, "State", pair_state_name(value.state));
  set_number(element, "LocalCandidateId", value.local ? value.local->id : 0);
  set_number(element, "RemoteCandidateId", value.remote ? value.remote->id : 0);
  xml::tree& check = element.children.emplace_back("Check");
  string id;
  const bool magic = value.check[0] == 0x21 && value.check[1] == 0x12 && value.check[2] == 0xA4 &&
                     value.check[3] == 0x42;
  hex::encode_append(id, array_const_ref<u8>(value.check + (magic ? 4 : 0), magic ? 12 : 16), hex::upper);
  set(check, "Id", id);
  set(check, "Role", role_name(value.check_role));
  set_number(element, "GeneratingPairId", value.generating_pair ? value.generating_pair->id : 0);
}

}  // namespace

string pair_state_name(pair_state state) {
  switch (state) {
    case pair_state::frozen: return string("Frozen");
    case pair_state::waiting: return string("Waiting");
    case pair_state::in_progress: return string("In Progress");
    case pair_state::succeeded: return string("Succeeded");
    case pair_state::failed: return string("Failed");
  }
  return string("(Invalid Value)");
}

string role_name(role value) {
  switch (value) {
    case role::controlling: return string("Controlling");
    case role::controlled: return string("Controlled");
  }
  return string("(Invalid Value)");
}

string check_list_state_name(check_list_state state) {
  switch (state) {
    case check_list_state::running: return string("Running");
    case check_list_state::completed: return string("Completed");
    case check_list_state::failed: return string("Failed");
  }
  return string("(Invalid Value)");
}

void candidate_to_xml(const candidate& value, xml::tree& element, bool nested) {
  set_number(element, "Id", value.id);
  set_number(element, "Component", value.component);
  set(element, "Type", type_name(value.type));
  set_number(element, "Priority", value.priority);
  set(element, "Foundation", value.foundation);
  set(element, "Address", address_text(value.address));
  set(element, "TurnServerAddress", address_text(value.server_address));
  set(element, "RelatedAddress", address_text(value.related_address));
  set_number(element, "BaseId", value.base ? value.base->id : value.id);
  if (!nested) return;
  if (value.base) {
    candidate_to_xml(*value.base, element.children.emplace_back("Base"), false);
  } else {
    xml::tree copy(element);
    copy.name = stable_string("Base");
    element.children.push_back(std::move(copy));
  }
}

void pair_to_xml(const candidate_pair& value, xml::tree& element, bool nested) {
  pair_attributes(value, element);
  if (nested && value.generating_pair) {
    pair_attributes(*value.generating_pair, element.children.emplace_back("GeneratingPair"));
  }
}

void check_list_to_xml(const check_list& value, xml::tree& element) {
  set(element, "State", check_list_state_name(value.state));
  set_number(element, "PairCount", value.pairs.size());
  for (const pair_ref& p : value.pairs) pair_to_xml(*p, element.children.emplace_back("CandidatePair"), false);
}

void valid_list_to_xml(array_const_ref<pair_ref> pairs, xml::tree& element) {
  set_number(element, "PairCount", pairs.size());
  for (const pair_ref& p : pairs) {
    xml::tree& child = element.children.emplace_back("ValidPair");
    if (p->generating_pair) {
      pair_to_xml(*p, child, false);
    } else {
      set_number(child, "Id", p->id);
    }
  }
}

void credentials_to_xml(const sdp::ice_credentials& value, xml::tree& element) {
  set(element, "Ufrag", value.ufrag);
  string masked;
  for (i32 i = 0; i < value.pwd.size(); ++i) masked.append('*', 1);
  set(element, "Password", masked);
  set(element, "Conforming", credentials_conform(value) ? "Yes" : "No");
}

void merits_to_xml(const default_candidate_merits& value, xml::tree& element) {
  set_number(element, "Host", value.host);
  set_number(element, "ServerReflexive", value.server_reflexive);
  set_number(element, "Relayed", value.relayed);
}

string candidate_to_text(const candidate& value, i32 indent) {
  xml::tree element(stable_string("Candidate"));
  candidate_to_xml(value, element, false);
  return xml::to_pretty_string(element, 2, indent);
}

string pair_to_text(const candidate_pair& value, i32 indent) {
  xml::tree element(stable_string("CandidatePair"));
  pair_to_xml(value, element, false);
  return xml::to_pretty_string(element, 2, indent);
}

string check_list_to_text(const check_list& value, i32 indent) {
  xml::tree element(stable_string("CheckList"));
  check_list_to_xml(value, element);
  return xml::to_pretty_string(element, 2, indent);
}

}  // namespace orv::network::ice
