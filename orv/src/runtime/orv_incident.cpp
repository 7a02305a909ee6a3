/*
 * Builds incident entries at the report site, writes them as text and hands them on. Each starter
 * makes a hidden::log, whose constructor asks the filters first and allocates an entry only when
 * one wants it; the setters then fill that entry, and the destructor passes it to the synchronous
 * handler and, unless it was kept for handlers alone, to the consumers' queue. The handler pointer
 * is the one piece of shared state defined here that changes at run time, and it is atomic. The
 * last part gives the message loop its two report functions during static initialisation.
 */
#include "orv_incident.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "orv_exception.h"
#include "orv_format.h"
#include "orv_incident_state.h"
#include "orv_message_loop.h"
#include "orv_stable_string.h"
#include "orv_time.h"
#include "orv_time_text.h"
#include "orv_win_error.h"

namespace orv::incident {

// ---------------------------------------------------------------------------
// Severities and domains

string_const_ref severity_name(u32 severity) noexcept {
  static constexpr const char* kNames[] = {"Request Only", "Debug", "Info", "Warning", "Error", "Bug"};
  return severity < 6 ? string_const_ref(kNames[severity]) : string_const_ref("???");
}

string& domain::code_text(string& out, i32 code) const {
  return out.append_format("%{}(%{})", name(), code);
}

namespace {

constexpr code_text_row kGeneralTexts[] = {
    {general::message_code, "Message"},
    {general::busy_code, "Busy Code"},
};
// Constant initialisation makes the domain ready before any constructor of a static object runs,
// so reports made that early can already refer to it.
constinit orv::hidden::immortal<general::_domain> g_general_domain{"GENERAL", kGeneralTexts, "???"};

}  // namespace

const incident::domain& general::domain() noexcept {
  return g_general_domain.value;
}

// ---------------------------------------------------------------------------
// The text form of an entry

namespace {

// Appends the lines of a text: the first directly, each further one after
// "\n" and `indent` blanks. An empty text writes nothing.
void append_lines(string& out, string_const_ref text, i32 indent) {
  string_tokenizer lines(text);
  string_const_ref line;
  bool first = true;
  while (lines.next_line(line)) {
    if (!first) {
      out.append("\n");
      out.append(' ', indent);
    }
    out.append(line);
    first = false;
  }
}

// Domains are compared by address, so a second domain object also named "GENERAL" would not match.
bool is_general_message(const entry& e) {
  return e.owner == &general::domain() && e.code == general::message_code;
}

}  // namespace

// The last parameter is not called time as in the declaration, because that name would hide the
// member time, which the body prints.
string& entry::format(string& out, time_line time_option) const {
  constexpr i32 kCorrelationWidth = 14;  // "Correlation Id"
  // The width is that of the longest label, so that the colons line up. With a correlation id and
  // an attribute "Bytes" it is 14: "Bytes" gets 9 blanks in front, and further lines of a value
  // are indented by 14 + 2 = 16, just past the colon and its blank. Without a correlation id,
  // "Duration" alone gives 8 and an indent of 10.
  i32 width = correlation_id.empty() ? 0 : kCorrelationWidth;
  for (i32 i = 0; i < attributes.size(); ++i) {
    const i32 length = attributes.pair(i).key.size();
    if (length > width) width = length;
  }
  // An ordinary Debug message is kept short: it shows no severity, code or origin. Any other
  // severity, code or domain brings back the severity and origin lines, and the code line appears
  // only when the entry is not a general message.
  const bool plain = is_general_message(*this) && severity == debug_severity;
  if (!plain) {
    out.append(severity_name(severity)).append("\n");
    if (!is_general_message(*this)) owner->code_text(out, code).append("\n");
  }
  if (time_option == time_line::write) {
    const time::parts utc{time::unix_micro_timestamp(time)};
    out.append_format("%{04d}-%{02d}-%{02d}T%{02d}:%{02d}:%{02d}.%{03d}Z (%{})", utc.year, utc.month, utc.day, utc.hour,
                      utc.minute, utc.second, utc.millisecond, time);
  }
  // This ends the time line, but it is written even when the time is omitted, so a plain entry
  // then starts with an empty line.
  out.append("\n");
  if (!plain && !origin.empty()) out.append("Origin: ").append(origin).append("\n");
  if (!message.empty()) {
    append_lines(out, message, 0);
    out.append("\n");
  }
  if (!correlation_id.empty()) {
    out.append(' ', width - kCorrelationWidth).append("Correlation Id: ");
    append_lines(out, correlation_id, width + 2);
    out.append("\n");
  }
  for (i32 i = 0; i < attributes.size(); ++i) {
    const small_string_map::entry& attribute = attributes.pair(i);
    out.append(' ', width - attribute.key.size()).append(attribute.key.ref()).append(": ");
    append_lines(out, attribute.value.ref(), width + 2);
    out.append("\n");
  }
  if (!details.empty()) {
    append_lines(out, details, 0);
    out.append("\n");
  }
  return out.append("\n");
}

// ---------------------------------------------------------------------------
// The report builder

namespace hidden {

namespace {

std::atomic<synchronous_handler> g_handler{nullptr};

}  // namespace

void set_synchronous_handler(synchronous_handler handler) noexcept {
  // The release store pairs with the acquire load in ~log(), so a reporting thread that sees the
  // new handler also sees what was written before it was set.
  g_handler.store(handler, std::memory_order_release);
}

// The result points into the caller's buffer and has no NUL at its end, so it must not outlive
// that buffer. The buffer must hold kOriginCapacity bytes.
string_const_ref origin_text(char* buffer, const location& at) noexcept {
  const string_const_ref name = at.file_name();
  // A long name loses its end. The 16 bytes kept free are enough for the colon, a minus sign and
  // the 10 digits of the largest u32, 12 in all.
  i32 length = name.size() < kOriginCapacity - 16 ? name.size() : kOriginCapacity - 16;
  __builtin_memcpy(buffer, name.data(), static_cast<std::size_t>(length));
  buffer[length++] = ':';
  char digits[12];
  i32 count = 0;
  u32 line = at.line < 0 ? 0 - static_cast<u32>(at.line) : static_cast<u32>(at.line);
  do {
    digits[count++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0);
  if (at.line < 0) buffer[length++] = '-';
  while (count > 0) buffer[length++] = digits[--count];
  return string_const_ref(buffer, length);
}

log::log(const location& at, string_const_ref correlation_id, u32 severity, code_and_domain about) {
  char buffer[kOriginCapacity];
  const string_const_ref origin = origin_text(buffer, at);
  const filter_input input{origin, correlation_id, severity, about.code, about.owner};
  // The filters see only views of the arguments and of the stack buffer, so an unwanted report
  // ends here without an entry. A state that is not null is a reference which the destructor must
  // release.
  state_ = retain_if_exists(filter_result_, input);
  if (state_ == nullptr) return;
  // Nothing may escape from here: when a constructor throws, the destructor does not run and the
  // state reference would stay held. entry_ is set last, so after a failure it is still empty and
  // the report tests false.
  try {
    auto_ptr<entry> made = make_auto<entry>();
    made->origin = origin;
    made->correlation_id = correlation_id;
    made->time = time::unix_micro_timestamp::now().value;
    made->severity = severity;
    made->code = about.code;
    made->owner = about.owner;
    entry_ = std::move(made);
  } catch (...) {
    // Not recorded; the state reference is still released at the end.
  }
}

log::~log() {
  if (state_ == nullptr) return;
  if (entry_) {
    // While the depth is raised, reports that the handler itself makes on this thread are not
    // recorded, which prevents endless recursion. It is lowered after the catch block, so it stays
    // balanced when the handler throws.
    ++incident_depth();
    try {
      const synchronous_handler handler = g_handler.load(std::memory_order_acquire);
      // The handler must run before the next line moves the entry away. The handler bit of the
      // filter result is not tested: an entry wanted by consumers alone reaches the handler too.
      if (handler != nullptr && entry_->severity != request_only_severity) handler(*entry_);
      // With filter result 1 the entry stops at the handler; with 2 or 3 it is queued as well.
      if ((filter_result_ & 3) != for_handlers) queue_for_consumers(state_, std::move(entry_));
    } catch (...) {
      // A handler that fails or a queue that cannot grow loses this entry.
    }
    --incident_depth();
  }
  // The release comes last because queueing still uses the state. It also runs when the entry
  // could not be made.
  release(state_);
}

log& log::append_message(string_const_ref text) {
  if (entry_) entry_->message.append(text);
  return *this;
}

log& log::append_details(string_const_ref text) {
  if (entry_) entry_->details.append(text);
  return *this;
}

// Requires a recorded entry, as entry_ is used unchecked; each caller returns early without one.
log& log::set_scratch_attribute(string_const_ref name) {
  entry_->attributes[name].value = stable_string(scratch_.ref());
  return *this;
}

log& log::set_int_attribute(string_const_ref name, i32 value) {
  return set_int64_attribute(name, value);
}

log& log::set_uint_attribute(string_const_ref name, u32 value) {
  return set_uint64_attribute(name, value);
}

log& log::set_uint8_attribute(string_const_ref name, u8 value) {
  return set_uint64_attribute(name, value);
}

log& log::set_int64_attribute(string_const_ref name, i64 value) {
  if (!entry_) return *this;
  // The formatting calls append, so the scratch text must be emptied first. Otherwise setting 12
  // and then 5 would store "125" for the second attribute.
  scratch_ = string();
  scratch_.append_format("%{}", value);
  return set_scratch_attribute(name);
}

log& log::set_uint64_attribute(string_const_ref name, u64 value) {
  if (!entry_) return *this;
  scratch_ = string();
  scratch_.append_format("%{}", value);
  return set_scratch_attribute(name);
}

log& log::set_attribute(string_const_ref name, string_const_ref value) {
  if (!entry_) return *this;
  scratch_ = string();
  // The value is passed as an argument, not as the format, so a "%{" inside it stays ordinary
  // text.
  scratch_.append_format("%{}", value);
  return set_scratch_attribute(name);
}

log& log::set_string_attribute(string_const_ref name, const string& value) {
  return set_attribute(name, value.ref());
}

log& log::set_stable_string_attribute(string_const_ref name, const stable_string& value) {
  if (entry_) entry_->attributes[name].value = value;
  return *this;
}

log& log::set_text_attribute(string_const_ref name, string_const_ref format_text) {
  if (!entry_) return *this;
  scratch_ = string();
  // Here the text itself is the format and no arguments follow, so it must hold no open
  // placeholder. Text that varies at run time belongs in set_attribute().
  scratch_.append_format(format_text);
  return set_scratch_attribute(name);
}

log& log::set_address_value_attribute(string_const_ref name, std::uintptr_t value) {
  if (!entry_) return *this;
  scratch_ = string();
  scratch_.append_address(reinterpret_cast<const void*>(value));
  return set_scratch_attribute(name);
}

log& log::set_wide_text_attribute(string_const_ref name, wstring_const_ref value) {
  if (!entry_) return *this;
  scratch_ = string();
  scratch_.append_utf16(value);
  return set_scratch_attribute(name);
}

log& log::set_formatted_attribute(string_const_ref name, string_const_ref format_text, u64 first, i64 second) {
  if (!entry_) return *this;
  scratch_ = string();
  scratch_.append_format(format_text, first, second);
  return set_scratch_attribute(name);
}

log& log::set_error_attribute(string_const_ref name, error_value error) {
  // An error value without a domain cannot be put into words, so the attribute is left out
  // altogether.
  if (!entry_ || error.domain == nullptr) return *this;
  scratch_ = string();
  format_error_code(*error.domain, scratch_, error.code);
  return set_scratch_attribute(name);
}

log& log::set_win32_error_attribute(string_const_ref name, u32 code) {
  // The cast keeps the bit pattern: a code with the top bit set, such as 0x80000000, travels as a
  // negative i32.
  return set_error_attribute(name, error_value{static_cast<i32>(code), &win::error::domain()});
}

}  // namespace hidden

// ---------------------------------------------------------------------------
// Starting reports

hidden::log request_only(const location& at, string_const_ref correlation_id, code_and_domain about) {
  // The log can be neither copied nor moved; it is built directly in the caller's variable. The
  // entry is therefore handed on when that variable goes out of scope, for an if statement at its
  // end, after all attributes are set.
  return hidden::log(at, correlation_id, request_only_severity, about);
}

hidden::log debug(const location& at, string_const_ref correlation_id, code_and_domain about) {
  return hidden::log(at, correlation_id, debug_severity, about);
}

hidden::log info(const location& at, string_const_ref correlation_id, code_and_domain about) {
  return hidden::log(at, correlation_id, info_severity, about);
}

hidden::log warning(const location& at, string_const_ref correlation_id, code_and_domain about) {
  return hidden::log(at, correlation_id, warning_severity, about);
}

hidden::log error(const location& at, string_const_ref correlation_id, code_and_domain about) {
  return hidden::log(at, correlation_id, error_severity, about);
}

hidden::log bug(const location& at, string_const_ref correlation_id, code_and_domain about) {
  return hidden::log(at, correlation_id, bug_severity, about);
}

hidden::log report_with_severity(const location& at, string_const_ref correlation_id, u32 severity,
                                 code_and_domain about) {
  return hidden::log(at, correlation_id, severity, about);
}

// ---------------------------------------------------------------------------
// What the message loop reports

namespace {

void report_slow_message(const location& where, i64 unix_start_us, i64 uptime_start_us, i64 duration_us) {
  // The busy code keeps this from being a plain message, so its text shows severity, code and
  // origin although it is only Debug.
  if (auto log = debug(where, {}, code_and_domain{general::busy_code, &general::domain()})) {
    log.set_int64_attribute("Unix Timestamp", unix_start_us)
        .set_int64_attribute("Uptime Timestamp", uptime_start_us)
        .set_int64_attribute("Duration", duration_us);
  }
}

// An exception that escaped a handler or a background job: a "Bug" incident
// with the exception's description; the loop goes on. Without a consumer the
// failure still reaches standard error.
void report_handler_failure(const location& where, const exception* failure) {
  // Built before the report starts, because both the incident and the standard error path need it.
  // A null pointer stands for an exception of a foreign type, about which nothing more can be
  // said.
  const string description = failure != nullptr ? failure->format() : string("exception outside the orv family");
  if (auto log = bug(where)) {
    log.append_message("orv::message_loop::run_message\nUnhandled exception in a message handler")
        .append_details(description);
    // Leaving the block destroys the log and so delivers the entry; the text below is only for a
    // report that was not recorded.
    return;
  }
  string text("unhandled exception in a message handler: ");
  text.append(description).append("\n");
  std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stderr);
}

// Installs the reports while static objects are made (before main).
struct install_loop_reports {
  install_loop_reports() {
    orv::hidden::message_loop_reports reports;
    reports.slow_message = &report_slow_message;
    reports.handler_failed = &report_handler_failure;
    orv::hidden::set_message_loop_reports(reports);
  }
};
// Nothing reads this object; it exists for its constructor. Without it, neither report function
// would be passed to the message loop here.
const install_loop_reports g_install_loop_reports;

}  // namespace
}  // namespace orv::incident
