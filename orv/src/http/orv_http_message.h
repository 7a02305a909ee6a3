// orv_http_message.h: `orv::network::http::message`, a parsed HTTP message
// (start line, headers, body) as the response head parser fills it, and its
// printing back as text for logs.
// Thread: thread-compatible value.
// Errors: only through growth of the output (`orv::array` rules).
#pragma once

#include "orv_array.h"
#include "orv_http_header_list.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http {

struct message {
  // For a response: protocol version ("HTTP/1.1"), status code digits,
  // reason phrase.
  string start_line[3];
  header_list headers;
  array<u8> body;  // printed as it stands

  const string& version() const noexcept { return start_line[0]; }
  const string& status_code() const noexcept { return start_line[1]; }
  const string& reason() const noexcept { return start_line[2]; }
};

// Appends the start line (its three parts joined by single spaces), the
// separator, each header ended by "\r\n" (whatever the separator), the
// separator again and the body bytes.
void write_message(const message& value, array<u8>& output, string_const_ref separator = "\r\n");
// The same text appended to a string.
void message_to_string(const message& value, string& output, string_const_ref separator = "\r\n");

}  // namespace orv::network::http
