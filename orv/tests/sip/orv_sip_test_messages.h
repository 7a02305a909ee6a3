// orv_sip_test_messages.h: SIP messages for the SIP tests, read from text
// with the message reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orv_sip_reader.h"
#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {

// The text with every "\n" made "\r\n" (messages written readably in tests).
inline std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The message of one datagram; fails the test when it is ill-formed.
inline auto_ptr<layer::message::raw_message> read_datagram(const std::string& text) {
  layer::message::reader in(layer::message::framing::datagram);
  layer::message::received_queue out;
  EXPECT_TRUE(in.feed(out, testing_support::view_of(text)));
  auto_ptr<layer::message::raw_message> message = out.pop();
  EXPECT_TRUE(message && message->tree);
  return message;
}

// The tree of a message written with "\n" line ends.
inline auto_ptr<xml::tree> tree_of(const std::string& text) {
  auto_ptr<layer::message::raw_message> message = read_datagram(crlf(text));
  return message ? std::move(message->tree) : auto_ptr<xml::tree>();
}

// A tree in the pretty XML form, for comparisons with readable failures.
inline std::string pretty(const xml::tree& tree) {
  string out;
  append_readable_tree(out, tree);
  return testing_support::std_text(out);
}

}  // namespace orv::network::sip::testing
