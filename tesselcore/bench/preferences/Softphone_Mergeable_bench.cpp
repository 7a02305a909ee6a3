// Benchmark of merging a provisioned section into a stored account:
// makeTaggedNode() of a 300-field provisioning section, then mergeChildren()
// into a 300-field account, as every (re)provisioning does per account.
// Peer: the same rules written over pugixml's DOM (tag the section's
// children with source and priority; merge each child into the account's
// first child of its name by generation and priority, replacing its text
// and children and setting its provenance).
// The account is merged into again and again, so it is already provisioned
// (the steady state of reprovisioning): of the section's 300 fields, 240
// replace values set by defaults or by provisioning, 60 lose to values the
// user set. Both sides' accounts are compared once after the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <pugixml.hpp>

#include "Softphone_Mergeable.h"
#include "orv_convert.h"
#include "orv_xml_tree.h"

namespace {

constexpr int kFields = 300;

// The account: fields f0..f299; every fifth was set by the user ("gui").
// Some fields hold children (codec lists).
std::string accountText() {
  std::string text = "<account type=\"sip\">";
  for (int i = 0; i < kFields; ++i) {
    const std::string name = "f" + std::to_string(i);
    const bool byUser = i % 5 == 0;
    text += "<" + name + " source=\"" + (byUser ? "gui" : "default") + "\" priority=\"" + (byUser ? "40" : "0") + "\"";
    if (i % 30 == 7) {
      text += "><c>pcmu</c><c>g722</c></" + name + ">";
    } else {
      text += ">value" + std::to_string(i) + "</" + name + ">";
    }
  }
  return text + "</account>";
}

// The provisioning section: the same 300 field names with new values.
std::string sectionText() {
  std::string text = "<account>";
  for (int i = 0; i < kFields; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 30 == 7) {
      text += "<" + name + "><c>opus</c><c>pcmu</c></" + name + ">";
    } else {
      text += "<" + name + ">provisioned" + std::to_string(i) + "</" + name + ">";
    }
  }
  return text + "</account>";
}

// ---------------------------------------------------------------------------
// The peer: the rules over pugixml.

int wholeNumber(const char* text) {
  orv::i32 number = 0;
  return orv::parse_int32(number, orv::string_const_ref(text)) ? number : 0;
}

pugi::xml_node peerTaggedNode(pugi::xml_node container, const char* source, const char* priority,
                              pugi::xml_node out) {
  pugi::xml_node tagged = out.append_child(container.name());
  for (pugi::xml_attribute attribute : container.attributes()) tagged.append_copy(attribute);
  for (pugi::xml_node child : container.children()) {
    if (child.type() != pugi::node_element) continue;
    pugi::xml_node copy = tagged.append_copy(child);
    if (!copy.attribute("source")) copy.append_attribute("source") = source;
    if (!copy.attribute("priority")) copy.append_attribute("priority") = priority;
  }
  return tagged;
}

void peerSetAttribute(pugi::xml_node node, const char* name, const char* value) {
  pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) attribute = node.append_attribute(name);
  attribute.set_value(value);
}

bool peerMerge(pugi::xml_node target, pugi::xml_node node) {
  pugi::xml_node stored = target.child(node.name());
  if (!stored) {
    target.append_copy(node);
    return true;
  }
  bool byGeneration = false;
  if (pugi::xml_attribute generation = node.attribute("generation")) {
    pugi::xml_attribute storedGeneration = stored.attribute("generation");
    byGeneration = !storedGeneration || wholeNumber(storedGeneration.value()) < wholeNumber(generation.value());
  }
  if (!byGeneration &&
      wholeNumber(node.attribute("priority").value()) < wholeNumber(stored.attribute("priority").value())) {
    return false;
  }
  if (std::strcmp(node.attribute("operation").value(), "subnode-union") == 0) {
    const char* key = node.attribute("key") ? node.attribute("key").value() : "@";
    const bool byText = std::strcmp(key, "@") == 0;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const char* value = byText ? child.child_value() : child.attribute(key).value();
      bool found = false;
      for (pugi::xml_node present : stored.children()) {
        if (present.type() != pugi::node_element) continue;
        found = std::strcmp(byText ? present.child_value() : present.attribute(key).value(), value) == 0;
        if (found) break;
      }
      if (!found) stored.append_copy(child);
    }
  } else {
    while (pugi::xml_node child = stored.first_child()) stored.remove_child(child);
    for (pugi::xml_node child : node.children()) stored.append_copy(child);
  }
  peerSetAttribute(stored, "priority", node.attribute("priority").value());
  peerSetAttribute(stored, "source", node.attribute("source").value());
  if (byGeneration) peerSetAttribute(stored, "generation", node.attribute("generation").value());
  return true;
}

void peerMergeProvisioning(pugi::xml_node account, pugi::xml_node section) {
  pugi::xml_document scratch;
  pugi::xml_node tagged = peerTaggedNode(section, "provisioning", "10", scratch);
  for (pugi::xml_node child : tagged.children()) {
    if (child.type() == pugi::node_element) peerMerge(account, child);
  }
}

// ---------------------------------------------------------------------------

void oursMergeProvisioning(orv::xml::tree& account, const orv::xml::tree& section) {
  using namespace Softphone::Mergeable;
  mergeChildren(account, makeTaggedNode(section, Source::provisioning()), Filter::AllAllowed());
}

// Both accounts hold the same fields, texts and attributes in order.
bool sameAccount(const orv::xml::tree& ours, pugi::xml_node theirs) {
  if (std::string(ours.name.data()) != theirs.name()) return false;
  if (std::string(ours.data.data()) != theirs.text().get()) return false;
  int attributes = 0;
  for (pugi::xml_attribute attribute : theirs.attributes()) {
    if (attributes >= ours.attributes.size()) return false;
    const orv::small_string_map::entry& pair = ours.attributes.pair(attributes++);
    if (std::string(pair.key.data()) != attribute.name() || std::string(pair.value.data()) != attribute.value()) {
      return false;
    }
  }
  if (attributes != ours.attributes.size()) return false;
  int children = 0;
  for (pugi::xml_node child : theirs.children()) {
    if (child.type() != pugi::node_element) continue;
    if (children >= ours.children.size() || !sameAccount(*ours.children[children++], child)) return false;
  }
  return children == ours.children.size();
}

orv::xml::tree parsed(const std::string& text) {
  orv::xml::tree document;
  if (!orv::xml::parse(document, orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())))) std::abort();
  return document;
}

void BM_MergeProvisioningSection_Ours(benchmark::State& state) {
  orv::xml::tree account = parsed(accountText());
  const orv::xml::tree section = parsed(sectionText());
  oursMergeProvisioning(account, section);
  for (auto _ : state) {
    oursMergeProvisioning(account, section);
    benchmark::DoNotOptimize(account);
  }
  // Once: the peer's rules give the same account.
  pugi::xml_document theirs;
  pugi::xml_document theirSection;
  const std::string text = accountText();
  const std::string sectionSource = sectionText();
  if (!theirs.load_buffer(text.data(), text.size()) ||
      !theirSection.load_buffer(sectionSource.data(), sectionSource.size())) {
    state.SkipWithError("pugixml cannot read the documents");
    return;
  }
  peerMergeProvisioning(theirs.document_element(), theirSection.document_element());
  if (!sameAccount(account, theirs.document_element())) state.SkipWithError("the accounts differ");
}
BENCHMARK(BM_MergeProvisioningSection_Ours);

void BM_MergeProvisioningSection_Pugixml(benchmark::State& state) {
  pugi::xml_document account;
  pugi::xml_document section;
  const std::string text = accountText();
  const std::string sectionSource = sectionText();
  if (!account.load_buffer(text.data(), text.size()) || !section.load_buffer(sectionSource.data(), sectionSource.size())) {
    state.SkipWithError("pugixml cannot read the documents");
    return;
  }
  peerMergeProvisioning(account.document_element(), section.document_element());
  for (auto _ : state) {
    peerMergeProvisioning(account.document_element(), section.document_element());
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_MergeProvisioningSection_Pugixml);

}  // namespace
