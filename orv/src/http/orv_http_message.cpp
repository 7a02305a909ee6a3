#include "orv_http_message.h"

#include <type_traits>

namespace orv::network::http {
namespace {

template <class Output>
void append_text(Output& out, string_const_ref text) {
  if constexpr (std::is_same_v<Output, string>) {
    out.append(text);
  } else {
    out.append(reinterpret_cast<const u8*>(text.data()), text.size());
  }
}

template <class Output>
void write_all(const message& value, Output& out, string_const_ref separator) {
  append_text(out, value.start_line[0]);
  append_text(out, " ");
  append_text(out, value.start_line[1]);
  append_text(out, " ");
  append_text(out, value.start_line[2]);
  append_text(out, separator);
  write_headers(value.headers, out, "\r\n");
  append_text(out, separator);
  append_text(out, string_const_ref(reinterpret_cast<const char*>(value.body.data()), value.body.size()));
}

}  // namespace

void write_message(const message& value, array<u8>& output, string_const_ref separator) {
  write_all(value, output, separator);
}

void message_to_string(const message& value, string& output, string_const_ref separator) {
  write_all(value, output, separator);
}

}  // namespace orv::network::http
