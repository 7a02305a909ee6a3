// orv_test_documents.h: JSON and XML values as the data tests compare them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "orv_json_text.h"
#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace orv::testing_support {

// The compact JSON text of a value.
inline std::string compact(const json::object& value) {
  return std_text(json::format(value).ref());
}

// The tree of a document that must parse (the test fails if it does not).
inline xml::tree parsed(string_const_ref text) {
  xml::tree node;
  EXPECT_TRUE(xml::parse(node, text)) << std_text(text);
  return node;
}

}  // namespace orv::testing_support
