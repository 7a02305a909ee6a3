// Sip_TestText.h: SIP messages, XML trees and route lists of the user
// agent's tests, written as text: messages with "\n" line ends read by the
// message reader, trees and routes parsed from XML, and the printed forms
// to compare with.
// Thread: the test's.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Sip_Settings.h"
#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace Sip::Testing {

// The bytes of a view.
std::string text(orv::string_const_ref view);
// The tree of a SIP message written with "\n" line ends; fails the test
// when the text does not read.
orv::auto_ptr<orv::xml::tree> messageTree(const std::string& sip);
// The wire text of a message (as the printer writes it), "\r\n" made "\n".
std::string wireText(const orv::xml::tree& message);
// The XML text of a tree (indented by 2), for golden comparisons.
std::string xmlText(const orv::xml::tree& tree);
// The tree of an XML text; fails the test when it does not parse.
orv::xml::tree xmlTree(const std::string& xml);
// A route list of XML "Route" elements written one after another.
RouteSet routeSet(const std::string& routes);

}  // namespace Sip::Testing
