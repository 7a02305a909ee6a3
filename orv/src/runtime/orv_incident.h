// orv_incident.h: incidents, the structured log of the system.
//
// Every component reports what happens through one call per event:
//
//   if (auto log = orv::incident::debug(ORV_HERE, connection_id)) {
//     log.append_message("orv::network::udp::on_read\nreceived").set_int_attribute("Bytes", n);
//   }
//
// A report is recorded only when a registered consumer's filter asks for it;
// an unwanted report builds nothing, formats nothing and takes the incident
// lock once. A recorded entry goes, synchronously on the reporting thread, to
// the synchronous handler (the SDK's log handlers), and unless its filters
// kept it for that handler alone, into a queue whose entries are delivered to
// the consumers on the thread of the process message loop, in slices of about
// 50 ms. When 1000 entries wait, further reports are dropped and counted per
// source position until fewer than 500 wait; a skip notice with the counts
// then precedes the next recorded entry.
// Filters run under the incident lock: they must be quick, must not report
// and must not block.
// Reports started on a thread that is already inside incident processing (a
// handler or consumer that reports) are not recorded.
// Thread: reports from any thread; consumers are made, destroyed and fed on
//   the loop thread.
// Errors: reporting never throws; a report that cannot be recorded is lost.
#pragma once

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_location.h"
#include "orv_message.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::incident {

// Severities.
inline constexpr u32 request_only_severity = 0;
inline constexpr u32 debug_severity = 1;
inline constexpr u32 info_severity = 2;
inline constexpr u32 warning_severity = 3;
inline constexpr u32 error_severity = 4;
inline constexpr u32 bug_severity = 5;
// "Request Only", "Debug", "Info", "Warning", "Error", "Bug"; "???" otherwise.
string_const_ref severity_name(u32 severity) noexcept;

// The owner of a set of incident codes; one object per domain for the whole
// run, compared by identity.
class domain {
 public:
  virtual ~domain() = default;
  virtual string_const_ref name() const noexcept = 0;
  // Appends the text of a code; by default "<name>(<code>)".
  virtual string& code_text(string& out, i32 code) const;

 protected:
  constexpr domain() = default;
  domain(const domain&) = delete;
  domain& operator=(const domain&) = delete;
};

// An incident domain described by data: its name and a table of code texts
// (orv_code_table.h).
using data_domain = orv::hidden::data_domain<domain>;

// The general domain "GENERAL": code 0 "Message" (ordinary log messages),
// 1 "Busy Code" (a message handler that ran too long), others "???".
struct general {
  static constexpr i32 message_code = 0;
  static constexpr i32 busy_code = 1;

  using _domain = data_domain;

  static const incident::domain& domain() noexcept;
};

// What a report is about.
struct code_and_domain {
  i32 code = general::message_code;
  const domain* owner = &general::domain();
};

// One log entry.
struct entry {
  string origin;          // "file.cpp:line" of the report
  string correlation_id;  // relates entries of one connection, transaction ...
  i64 time = 0;           // microseconds since 1970 (UTC)
  u32 severity = info_severity;
  i32 code = general::message_code;
  const domain* owner = &general::domain();
  string message;  // first line: the reporting class and method
  small_string_map attributes;
  string details;  // a free block after everything else

  enum class time_line { write, omit };
  // Appends the text form of the entry (severity, code, time, origin,
  // message, correlation id, attributes, details, an empty last line).
  string& format(string& out, time_line time = time_line::write) const;
};

// What a filter sees before the entry exists.
struct filter_input {
  string_const_ref origin;
  string_const_ref correlation_id;
  u32 severity;
  i32 code;
  const domain* owner;
};

// Bits: 1 for the synchronous handler, 2 for the consumers; 0: not wanted.
using filter_result = u32;
inline constexpr filter_result for_handlers = 1;
inline constexpr filter_result for_consumers = 2;
using filter = callback<filter_result(const filter_input&)>;

// A receiver of delivered entries. Made, destroyed and fed on the loop
// thread; a consumer registered later receives each entry first.
class consumer : noncopyable {
 public:
  consumer(string_const_ref name, shared_ptr<filter> chooses);
  virtual ~consumer();

  virtual void consume(const shared_ptr<entry>& delivered) = 0;
  // By default posts the consumer's prepared notification, if any.
  virtual void flush();

  // Replaces the filter (several consumers may share one).
  void set_filter(shared_ptr<filter> chooses);
  const shared_ptr<filter>& current_filter() const { return filter_; }
  string_const_ref name() const { return name_.ref(); }
  notifier& notifications() { return notifier_; }

 private:
  shared_ptr<filter> filter_;
  notifier notifier_;
  string name_;
};

namespace hidden {

class incident_state;

// The builder a report site holds for one report; see the file comment.
// Not copyable or movable: the starters return it directly.
class log : noncopyable {
 public:
  log(const location& at, string_const_ref correlation_id, u32 severity, code_and_domain about);
  log(const log&) = delete;
  log& operator=(const log&) = delete;
  // Ends the report: hands a recorded entry on. Never throws.
  ~log();

  // Whether the report is recorded (fill it only then).
  explicit operator bool() const noexcept { return static_cast<bool>(entry_); }
  entry* recorded() noexcept { return entry_.get(); }

  log& append_message(string_const_ref text);
  log& append_details(string_const_ref text);
  log& set_int_attribute(string_const_ref name, i32 value);
  log& set_uint_attribute(string_const_ref name, u32 value);
  log& set_int64_attribute(string_const_ref name, i64 value);
  log& set_uint64_attribute(string_const_ref name, u64 value);
  log& set_uint8_attribute(string_const_ref name, u8 value);
  log& set_attribute(string_const_ref name, string_const_ref value);
  log& set_string_attribute(string_const_ref name, const string& value);
  log& set_stable_string_attribute(string_const_ref name, const stable_string& value);
  // A literal format text with its escapes resolved ("%%{" -> "%{").
  log& set_text_attribute(string_const_ref name, string_const_ref format_text);
  // "@0x" and 16 upper-case hex digits.
  log& set_address_value_attribute(string_const_ref name, std::uintptr_t value);
  log& set_wide_text_attribute(string_const_ref name, wstring_const_ref value);
  // The caller's format text applied to the two numbers.
  log& set_formatted_attribute(string_const_ref name, string_const_ref format_text, u64 first, i64 second);
  // "<DOMAIN>(<code>): <text>" of an error value.
  log& set_error_attribute(string_const_ref name, error_value error);
  // The same for a Windows error code (the "WIN32" domain).
  log& set_win32_error_attribute(string_const_ref name, u32 code);

 private:
  log& set_scratch_attribute(string_const_ref name);

  auto_ptr<entry> entry_;
  filter_result filter_result_ = 0;
  incident_state* state_ = nullptr;
  string scratch_;
};

// The synchronous handler (the SDK's log handlers): receives every recorded
// entry except "Request Only" ones, on the reporting thread, outside the
// incident lock. Null: none.
using synchronous_handler = void (*)(const entry& recorded);
void set_synchronous_handler(synchronous_handler handler) noexcept;

// Test hooks: the producer-side queue's length, and the delivery slice.
i32 pending_entries_for_test() noexcept;

}  // namespace hidden

// Starting a report (general domain, code 0, unless a code is given).
hidden::log request_only(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log debug(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log info(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log warning(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log error(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log bug(const location& at, string_const_ref correlation_id = {}, code_and_domain about = {});
hidden::log report_with_severity(const location& at, string_const_ref correlation_id, u32 severity,
                                 code_and_domain about = {});

}  // namespace orv::incident
