/*
 * Prints a message as text with header values and body unmasked; the byte-array form goes through
 * the string form, so both outputs match.
 */
#include "orv_http_message.h"

namespace orv::network::http {

void message_to_string(const message& value, string& output, string_const_ref separator) {
  output.append(value.start_line[0]).append(" ").append(value.start_line[1]).append(" ").append(value.start_line[2]);
  output.append(separator);
  write_headers(value.headers, output, "\r\n");
  output.append(separator);
  // The length comes from the body, so NUL bytes inside it are kept.
  output.append(string_const_ref(reinterpret_cast<const char*>(value.body.data()), value.body.size()));
}

void write_message(const message& value, array<u8>& output, string_const_ref separator) {
  string text;
  message_to_string(value, text, separator);
  output.append(reinterpret_cast<const u8*>(text.data()), text.size());
}

}  // namespace orv::network::http
