// orv_ice_xml.h: the XML elements in which the ICE agent dumps its
// candidates, pairs, check lists, valid lists and credentials into logs,
// and the element that carries the default-candidate merits in the RTP
// settings. The *_to_xml functions fill an element the caller named
// (attributes set by key in the order below, children appended); "Id"
// attributes hold the records' identity numbers, "0" for none. Passwords
// are written as one "*" per character.
// Thread: thread-compatible.
// Errors: allocation failure only.
#pragma once

#include "orv_ice_model.h"
#include "orv_xml_tree.h"

namespace orv::network::ice {

string pair_state_name(pair_state state);
string role_name(role value);
string check_list_state_name(check_list_state state);

// "Candidate": Id, Component, Type, Priority, Foundation, Address,
// TurnServerAddress, RelatedAddress, BaseId; with `nested` a "Base" child.
void candidate_to_xml(const candidate& value, xml::tree& element, bool nested);
// "CandidatePair": Id, Priority, Foundation, Nominated, State,
// LocalCandidateId, RemoteCandidateId, a "Check" child, GeneratingPairId;
// with `nested` a "GeneratingPair" child.
void pair_to_xml(const candidate_pair& value, xml::tree& element, bool nested);
void check_list_to_xml(const check_list& value, xml::tree& element);
void valid_list_to_xml(array_const_ref<pair_ref> pairs, xml::tree& element);
void credentials_to_xml(const sdp::ice_credentials& value, xml::tree& element);
void merits_to_xml(const default_candidate_merits& value, xml::tree& element);

// Pretty texts (step 2) from column `indent`.
string candidate_to_text(const candidate& value, i32 indent);
string pair_to_text(const candidate_pair& value, i32 indent);
string check_list_to_text(const check_list& value, i32 indent);

}  // namespace orv::network::ice
