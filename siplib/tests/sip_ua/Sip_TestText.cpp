// Sip_TestText.cpp: messages, trees and routes of tests from text.
#include "Sip_TestText.h"

#include <utility>

#include "orv_sip_printer.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"
#include "orv_xml_writer.h"

namespace Sip::Testing {

namespace {

namespace sip = orv::network::sip;
using orv::xml::tree;

std::string withCrLf(const std::string& lines) {
  std::string out;
  for (const char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string text(orv::string_const_ref view) { return std::string(view.data(), static_cast<std::size_t>(view.size())); }

orv::auto_ptr<tree> messageTree(const std::string& lines) {
  sip::layer::message::reader in(sip::layer::message::framing::datagram);
  sip::layer::message::received_queue out;
  const std::string wire = withCrLf(lines);
  EXPECT_TRUE(in.feed(out, orv::testing_support::view_of(wire)));
  orv::auto_ptr<sip::layer::message::raw_message> message = out.pop();
  EXPECT_TRUE(message && message->tree) << lines;
  return message ? std::move(message->tree) : orv::auto_ptr<tree>();
}

std::string wireText(const tree& message) {
  orv::string out;
  sip::print_message(out, message, sip::print_options());
  std::string lines;
  for (const char c : text(out)) {
    if (c != '\r') lines += c;
  }
  return lines;
}

std::string xmlText(const tree& node) { return text(orv::xml::to_pretty_string(node, 2, 0)); }

tree xmlTree(const std::string& xml) {
  tree out;
  EXPECT_TRUE(orv::xml::parse(out, orv::testing_support::view_of(xml))) << xml;
  return out;
}

RouteSet routeSet(const std::string& routes) {
  tree list = xmlTree("<List>" + routes + "</List>");
  return std::move(list.children);
}

}  // namespace Sip::Testing
