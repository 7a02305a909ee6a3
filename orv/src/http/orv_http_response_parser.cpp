#include "orv_http_response_parser.h"

#include "orv_ascii.h"
#include "orv_http_header_list.h"

namespace orv::network::http {
namespace {

constexpr u8 kCr = 13;
constexpr u8 kLf = 10;

// "+"? DIGIT+ up to 4294967295 using the whole text.
bool parse_content_length(string_const_ref text, u64& value) noexcept {
  i32 i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return false;
  value = 0;
  for (; i < text.size(); ++i) {
    if (!ascii::is_digit(text[i])) return false;
    value = value * 10 + static_cast<u64>(text[i] - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

// Position of the last occurrence of `word` inside text[0, window); -1 when
// none.
i32 last_in_window(const string& text, i32 window, string_const_ref word) noexcept {
  for (i32 at = window - word.size(); at >= 0; --at) {
    if (string::equals_nocase(text.ref().sub(at, word.size()), word)) return at;
  }
  return -1;
}

// Splits a "WWW-Authenticate" value at the last "Basic " or "Digest " in
// turn, so that each challenge becomes a pair of its own, in value order.
void add_authenticate(header_list& headers, const string& name, const string& value) {
  array<string_const_ref> challenges;
  i32 window = value.size();
  for (;;) {
    const i32 basic = last_in_window(value, window, "Basic ");
    const i32 digest = last_in_window(value, window, "Digest ");
    const i32 p = basic > digest ? basic : digest;
    if (p <= 0) break;
    challenges.push_back(value.ref().sub(p, window - p));
    window = p;
    // Commas and white space between two challenges belong to neither
    // (every header value is trimmed alike).
    while (window > 0 && (value[window - 1] == ',' || ascii::is_space(value[window - 1]))) --window;
  }
  if (challenges.empty()) {
    headers.push_back(header{name, value});
    return;
  }
  if (window > 0) headers.push_back(header{name, string(value.ref().sub(0, window))});
  for (i32 i = challenges.size() - 1; i >= 0; --i) headers.push_back(header{name, string(challenges[i])});
}

}  // namespace

const response_parser::handler response_parser::handlers_[] = {
    &response_parser::on_failed,       &response_parser::on_complete,     &response_parser::on_version,
    &response_parser::on_status_code,  &response_parser::on_reason,       &response_parser::on_status_line_cr,
    &response_parser::on_line_start,   &response_parser::on_header_name,  &response_parser::on_header_value,
    &response_parser::on_header_value_cr, &response_parser::on_head_end_cr,
};

response_parser::response_parser() = default;

void response_parser::step(u8 byte) {
  if (state_ > complete && ++head_bytes_ > max_head_bytes) {
    state_ = failed;
    return;
  }
  handlers_[state_](*this, byte);
}

// Handles at least one byte: a run of bytes that leave the state as it is
// (a name, a value, a reason phrase) is appended at once, any other byte
// goes through its state's handler. Returns the bytes handled.
i32 response_parser::step_run(array_const_ref<u8> bytes) {
  string* field = nullptr;
  i32 run = 0;
  const i32 size = bytes.size();
  if (state_ == header_value && !folding_) {
    while (run < size && bytes[run] != kCr && bytes[run] != kLf && bytes[run] != 0) ++run;
    field = &header_value_;
  } else if (state_ == header_name) {
    while (run < size && bytes[run] != ':' && is_token_char(static_cast<char>(bytes[run]))) ++run;
    field = &header_name_;
  } else if (state_ == reason) {
    while (run < size && bytes[run] != kCr && bytes[run] != kLf) ++run;
    field = &message_.start_line[2];
  }
  if (run == 0) {
    step(bytes[0]);
    return 1;
  }
  head_bytes_ += run;
  if (head_bytes_ > max_head_bytes) {
    state_ = failed;
    return run;
  }
  field->append(string_const_ref(reinterpret_cast<const char*>(bytes.data()), run));
  return run;
}

bool response_parser::feed(array_const_ref<u8> bytes) {
  if (state_ == failed) return false;
  for (i32 at = 0; at < bytes.size() && state_ != complete;) {
    at += step_run(bytes.sub(at));
    if (state_ == failed) return false;
  }
  return true;
}

i32 response_parser::consume(array_const_ref<u8> bytes) {
  if (state_ == failed) return -1;
  i32 taken = 0;
  while (taken < bytes.size() && state_ != complete) {
    taken += step_run(bytes.sub(taken));
    if (state_ == failed) return -1;
  }
  return taken;
}

void response_parser::reset() {
  state_ = version;
  header_name_ = string();
  header_value_ = string();
  message_ = http::message();
  head_complete_ = false;
  head_bytes_ = 0;
  header_lines_ = 0;
  folding_ = false;
}

void response_parser::on_failed(response_parser&, u8) {}

void response_parser::on_complete(response_parser&, u8) {}

void response_parser::on_version(response_parser& self, u8 byte) {
  if (ascii::is_alnum(byte) || byte == '.' || byte == '/') {
    self.message_.start_line[0].append(static_cast<char>(byte), 1);
  } else if (byte == ' ' && !self.message_.start_line[0].empty()) {
    self.state_ = status_code;
  } else {
    self.state_ = failed;
  }
}

void response_parser::on_status_code(response_parser& self, u8 byte) {
  if (ascii::is_digit(byte)) {
    self.message_.start_line[1].append(static_cast<char>(byte), 1);
  } else if (byte == ' ') {
    self.state_ = reason;
  } else if (byte == kCr) {
    self.state_ = status_line_cr;
  } else if (byte == kLf) {
    self.state_ = line_start;
  } else {
    self.state_ = failed;
  }
}

void response_parser::on_reason(response_parser& self, u8 byte) {
  if (byte == kCr) {
    self.state_ = status_line_cr;
  } else if (byte == kLf) {
    self.state_ = line_start;
  } else {
    self.message_.start_line[2].append(static_cast<char>(byte), 1);
  }
}

void response_parser::on_status_line_cr(response_parser& self, u8 byte) {
  self.state_ = byte == kLf ? line_start : failed;
}

// A header line is finished only here, when the first byte of the next
// line shows that it is not continued (obs-fold, RFC 9112 section 5.2).
void response_parser::on_line_start(response_parser& self, u8 byte) {
  const bool pending = !self.header_name_.empty();
  if (pending && ascii::is_blank(byte)) {
    // Folded continuation: one space stands for the white space around
    // the line break.
    i32 end = self.header_value_.size();
    while (end > 0 && ascii::is_blank(self.header_value_[end - 1])) --end;
    self.header_value_.resize(end);
    self.header_value_.append(' ', 1);
    self.folding_ = true;
    self.state_ = header_value;
    return;
  }
  if (pending) self.finish_header_line();
  if (self.state_ == failed) return;
  if (byte == kCr) {
    self.state_ = head_end_cr;
  } else if (byte == kLf) {
    self.end_of_head();
  } else {
    if (++self.header_lines_ > max_header_lines) {
      self.state_ = failed;
      return;
    }
    self.header_name_ = string();
    self.header_value_ = string();
    self.state_ = header_name;
    on_header_name(self, byte);
  }
}

void response_parser::on_header_name(response_parser& self, u8 byte) {
  // RFC 9112 section 5.1: a field name is a non-empty token, with no white
  // space before the colon; anything else (a line without a colon
  // included) is refused at once.
  const char c = static_cast<char>(byte);
  if (c == ':' && !self.header_name_.empty()) {
    self.state_ = header_value;
  } else if (is_token(string_const_ref(&c, 1))) {
    self.header_name_.append(c, 1);
  } else {
    self.state_ = failed;
  }
}

void response_parser::on_header_value(response_parser& self, u8 byte) {
  if (self.folding_) {
    if (ascii::is_blank(byte)) return;
    self.folding_ = false;
  }
  if (byte == kCr) {
    self.state_ = header_value_cr;
  } else if (byte == kLf) {
    self.state_ = line_start;
  } else if (byte == 0) {
    self.state_ = failed;  // RFC 9110 section 5.5: NUL is never field content
  } else {
    self.header_value_.append(static_cast<char>(byte), 1);
  }
}

void response_parser::on_header_value_cr(response_parser& self, u8 byte) {
  self.state_ = byte == kLf ? line_start : failed;
}

void response_parser::on_head_end_cr(response_parser& self, u8 byte) {
  if (byte == kLf) {
    self.end_of_head();
  } else {
    self.state_ = failed;
  }
}

void response_parser::finish_header_line() {
  // The name is a token: only the value has white space to trim.
  const string_const_ref value = orv::trim(header_value_);
  const i32 begin = static_cast<i32>(value.data() - header_value_.data());
  header_value_.resize(begin + value.size());
  if (begin > 0) header_value_.erase(0, begin);
  if (string::equals_nocase(header_name_, "WWW-Authenticate")) {
    add_authenticate(message_.headers, header_name_, header_value_);
    header_name_ = string();
    header_value_ = string();
  } else {
    message_.headers.push_back(header{std::move(header_name_), std::move(header_value_)});
  }
}

void response_parser::end_of_head() {
  head_complete_ = true;
  state_ = failed;
  const header_list& headers = message_.headers;
  const i32 transfer = find_header(headers, "Transfer-Encoding");
  bool identity = true;
  if (transfer < headers.size()) {
    const string& coding = headers[transfer].value;
    identity = string::equals_nocase(coding, "identity");
    if (!identity && !string::equals_nocase(coding, "chunked")) return;
  }
  if (identity) {
    // RFC 9112 section 6.3: several Content-Length headers must agree.
    u64 first = 0;
    bool seen = false;
    for (i32 i = find_header(headers, "Content-Length"); i < headers.size();
         i = find_header(headers, "Content-Length", i + 1)) {
      u64 length = 0;
      if (!parse_content_length(headers[i].value, length)) return;
      if (seen && length != first) return;
      first = length;
      seen = true;
    }
  }
  state_ = complete;
}

}  // namespace orv::network::http
