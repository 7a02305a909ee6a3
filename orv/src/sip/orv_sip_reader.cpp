#include "orv_sip_reader.h"

#include <cstring>

#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_convert.h"
#include "orv_sip_error.h"
#include "orv_sip_printer.h"
#include "orv_sip_start_line.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"

namespace orv::network::sip::layer::message {

namespace {

// The end of the first "\r\n\r\n" in `text` at or after `from`, or not_found.
i32 find_head_end(string_const_ref text, i32 from) noexcept {
  if (from < 0) from = 0;
  if (text.size() - from < 4) return not_found;
  const void* found = ::memmem(text.data() + from, static_cast<std::size_t>(text.size() - from), "\r\n\r\n", 4);
  if (found == nullptr) return not_found;
  return static_cast<i32>(static_cast<const char*>(found) - text.data()) + 4;
}

// What collect_lines returns past the line limit.
constexpr i32 kTooManyLines = -2;

// Whether a header section whose lines hold no lone CR or LF (see
// collect_lines) may still bring a byte the printer refuses (CR, LF or NUL
// where it writes text as it stands) into a field: through a raw NUL, or
// an escape ("%0A" decodes to LF). Header names that are not tokens never
// reach the tree (parse_default_header). Nearly every message holds none
// of these and is not printed to be sure; the checks cost some 3% of a
// parse in instructions (a lone CR found per line costs less than a pass
// of its own).
bool may_hold_unprintable(string_const_ref head) noexcept {
  const auto size = static_cast<std::size_t>(head.size());
  return std::memchr(head.data(), '\0', size) != nullptr || std::memchr(head.data(), '%', size) != nullptr;
}

}  // namespace

received_queue::~received_queue() {
  for (i32 i = head_; i < items_.size(); ++i) delete items_[i];
}

bool received_queue::push(auto_ptr<raw_message>& message) {
  if (full()) return false;
  if (head_ > 0 && head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  items_.reserve(items_.size() + 1);  // so that the owner is released only once stored
  items_.push_back(message.release());
  return true;
}

auto_ptr<raw_message> received_queue::pop() {
  if (empty()) return auto_ptr<raw_message>();
  auto_ptr<raw_message> oldest(items_[head_]);
  items_[head_++] = nullptr;
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return oldest;
}

reader::reader(framing mode, const reader_limits& limits) : mode_(mode), limits_(limits) {}

void reader::reset() noexcept {
  state_ = state::header;
  started_ = false;
  // Most resets find the buffers empty already (a message read in one input).
  if (!head_.empty()) head_.resize(0);
  content_length_ = 0;
  if (!body_.empty()) body_.resize(0);
  current_.reset();
  parser_.clear();
  errors_ = error_stack();
}

bool reader::feed(received_queue& out, string_const_ref data) {
  if (state_ == state::failed) return false;
  while (!data.empty() && state_ != state::failed) {
    if (state_ == state::body) {
      read_body(out, data);
      continue;
    }
    if (!started_) {
      // White space and empty lines before a start line are skipped (also
      // the CR LF keep-alives of RFC 5626 between messages on a stream).
      i32 skipped = 0;
      while (skipped < data.size() && ascii::is_space(data[skipped])) ++skipped;
      data = data.sub(skipped);
      if (data.empty()) break;
      started_ = true;
      current_ = make_auto<raw_message>();
    }
    if (head_.empty()) {
      // The whole header section in this input: read it where it lies.
      const string_const_ref window = data.sub(0, limits_.head_bytes);
      const i32 end = collect_lines(window);
      if (end == kTooManyLines) {
        fail(out, "The header section has more lines than the limit.", window, data.sub(window.size()));
        break;
      }
      if (end != not_found) {
        string_const_ref rest = data.sub(end);
        end_of_header(out, data.sub(0, end), rest);
        data = rest;
        continue;
      }
      if (data.size() >= limits_.head_bytes) {
        fail(out, "The header section is longer than the limit.", window, data.sub(window.size()));
        break;
      }
      head_.assign(data);
      data = string_const_ref();
      continue;
    }
    // A header section that spans inputs; its end may straddle them.
    const i32 old = head_.size();
    const string_const_ref taken = data.sub(0, limits_.head_bytes - old);
    head_.append(taken);
    const i32 end = find_head_end(head_, old - 3);
    if (end != not_found) {
      string_const_ref rest = data.sub(end - old);
      if (collect_lines(head_.ref().sub(0, end)) == kTooManyLines) {
        fail(out, "The header section has more lines than the limit.", head_, rest);
        break;
      }
      end_of_header(out, head_.ref().sub(0, end), rest);
      data = rest;
      continue;
    }
    if (head_.size() >= limits_.head_bytes) {
      fail(out, "The header section is longer than the limit.", head_, data.sub(taken.size()));
      break;
    }
    data = string_const_ref();
  }
  if (mode_ == framing::datagram && state_ != state::failed && (started_ || state_ == state::body)) {
    fail(out, "The datagram ended inside a message.", head_, body_);
  }
  return state_ != state::failed;
}

i32 reader::collect_lines(string_const_ref text) {
  lines_.clear();
  lone_line_break_ = false;
  bool folded = false;
  bool too_many = false;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin;;) {
    // The next "\r\n"; a lone LF stays inside its line.
    const char* line_end = nullptr;
    for (const char* from = at;;) {
      const auto* lf = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
      if (lf == nullptr) return not_found;
      if (lf != at && lf[-1] == '\r') {
        line_end = lf - 1;
        break;
      }
      lone_line_break_ = true;
      from = lf + 1;
    }
    if (!lone_line_break_ && std::memchr(at, '\r', static_cast<std::size_t>(line_end - at)) != nullptr) {
      lone_line_break_ = true;
    }
    if (line_end == at) {
      // Judged once the section is complete, so that where a stream was cut
      // into chunks never changes the outcome.
      if (too_many) return kTooManyLines;
      if (folded) unfold();
      return static_cast<i32>(line_end - begin) + 2;
    }
    if (lines_.size() == limits_.header_lines) {
      too_many = true;
    } else {
      if (lines_.size() > 0 && ascii::is_space(*at)) folded = true;
      lines_.push_back(string_const_ref(at, static_cast<i32>(line_end - at)));
    }
    at = line_end + 2;
  }
}

void reader::unfold() {
  // A line starting with white space continues the line before it, its
  // white space kept and the CR LF between them removed.
  i32 total = 0;
  for (const string_const_ref& line : lines_) total += line.size();
  unfolded_.resize(0);
  unfolded_.reserve(total);  // the views below stay valid: no growth after this
  array<i32> starts;
  starts.reserve(lines_.size() + 1);
  for (i32 i = 0; i < lines_.size(); ++i) {
    if (i == 0 || !ascii::is_space(lines_[i][0])) starts.push_back(unfolded_.size());
    unfolded_.append(lines_[i]);
  }
  starts.push_back(unfolded_.size());
  lines_.clear();
  for (i32 i = 0; i + 1 < starts.size(); ++i)
    lines_.push_back(unfolded_.ref().sub(starts[i], starts[i + 1] - starts[i]));
}

void reader::end_of_header(received_queue& out, string_const_ref head, string_const_ref& rest) {
  parser_.parse_header(current_->tree, lines_);
  if (!current_->tree) {
    fail(out, "The start line does not parse.", head, rest);
    return;
  }
  if (parser_.has_conflicting_content_lengths()) {
    fail(out, "The Content-Length headers disagree.", head, rest);
    return;
  }
  // The reader and the printer agree on what a field may hold: a tree the
  // printer would refuse is flagged, so that nothing answers or relays it.
  if (lone_line_break_ || may_hold_unprintable(head)) {
    string printed;
    if (!try_print_head(printed, *current_->tree, print_options{})) parser_.add_flaw(flaw::unprintable_field);
  }
  // The parser noted the Content-Length its node holds (the lines agree).
  i64 value = 0;
  if (parser_.has_content_length()) {
    const string_const_ref digits = parser_.content_length();
    value = short_decimal(digits);
    string_const_ref rest_of_number;
    if (value < 0 && (!parse_int(value, 0, 0x7fffffff, digits, &rest_of_number) || !rest_of_number.empty())) {
      fail(out, "The Content-Length is not a number from 0 to 2147483647.", head, rest);
      return;
    }
  } else if (mode_ == framing::datagram) {
    value = rest.size();  // the rest of the datagram
  }
  if (value > limits_.body_bytes) {
    fail(out, "The body is longer than the limit.", head, rest);
    return;
  }
  content_length_ = static_cast<i32>(value);
  head_.resize(0);
  state_ = state::body;
  read_body(out, rest);
}

void reader::read_body(received_queue& out, string_const_ref& data) {
  const i32 needed = content_length_ - body_.size();
  const i32 take = needed < data.size() ? needed : data.size();
  const string_const_ref part = data.sub(0, take);
  data = data.sub(take);
  if (body_.empty() && take == needed) {
    finish(out, part);  // the whole body in this input
  } else {
    body_.append(part);
    if (body_.size() == content_length_) finish(out, body_);
  }
  // RFC 3261 section 18.3: bytes after the message in a datagram are
  // discarded.
  if (mode_ == framing::datagram && state_ == state::header) data = string_const_ref();
}

void reader::finish(received_queue& out, string_const_ref body) {
  xml::tree& tree = *current_->tree;
  const interned_names& n = interned_names::get();
  // The parser made the root with "Headers" only: "Body" is new.
  tree.children.emplace_back(n.body, sip_text(body));
  normalize_received(tree);
  current_->flaws = parser_.flaws();
  if (out.full()) {
    fail(out, "Too many received messages are waiting.", {}, {});
    return;
  }
  (void)out.push(current_);
  reset();
}

void reader::fail(received_queue& out, string_const_ref reason, string_const_ref head, string_const_ref rest) {
  errors_.add(error::domain(), error::protocol_violation, ORV_HERE, reason);
  errors_.add(error::domain(), error::protocol_violation, ORV_HERE, "Received ill-formed message.");
  state_ = state::failed;
  if (!current_) current_ = make_auto<raw_message>();
  current_->tree.reset();
  current_->head.assign(head);
  current_->body.assign(rest);
  // A full queue keeps what it holds; the errors above say why the message
  // is missing.
  if (out.push(current_)) return;
  current_.reset();
}

}  // namespace orv::network::sip::layer::message
