/*
 * Turns incidents into JSON events and posts them to a Sentry store endpoint, one request at a
 * time. An incident enters consume(), waits in the locked inbox, and a drain message carries it on
 * the dispatcher thread to accept(), which queues it or counts it as missed. From there
 * prepare_last() builds the body, send() posts it, and completed() moves on to the next event or
 * hands over to retry_later(). With the budget at zero nothing goes out until minute_tick()
 * refills it. Queue, body, budget and send state have no lock, so only the dispatcher thread may
 * touch them.
 */
#include "orv_http_error_report_client.h"

#include <utility>

#include "orv_format.h"
#include "orv_http_client_options.h"
#include "orv_http_header_list.h"
#include "orv_json.h"
#include "orv_json_text.h"
#include "orv_location.h"
#include "orv_random_fortuna.h"
#include "orv_time.h"
#include "orv_time_text.h"

namespace orv::network {

namespace {

constexpr string_const_ref kFiltered = "[Filtered]";

// Attribute names whose values are credentials, matched anywhere in the name
// ("SIP Password", "Access Token", "Client Secret", "Proxy-Authorization").
bool names_a_secret(string_const_ref name) noexcept {
  for (string_const_ref word : {string_const_ref("password"), string_const_ref("token"), string_const_ref("secret"),
                                string_const_ref("authorization")}) {
    // A view's search gives its length when the text is absent.
    if (name.find_ignore_case(word) < name.size()) return true;
  }
  return false;
}

// The text with the value of every "Authorization:" header line (HTTP and
// SIP, "Proxy-Authorization:" included; RFC 9110 section 11.6.2, RFC 3261
// section 20.7) replaced, up to the end of its line.
string without_authorization_values(string_const_ref text) {
  // Text between matches is copied unchanged, so the "Proxy-" of a longer name survives. In
  // "Authorization: Basic abc\r\n" the match is at 0, the value starts at 15 after the blank, and
  // the line ends at 24; the result is "Authorization: [Filtered]\r\n".
  static constexpr string_const_ref header = "authorization:";
  string out;
  i32 from = 0;
  for (;;) {
    const string_const_ref rest = text.sub(from);
    const i32 found = rest.find_ignore_case(header);
    if (found >= rest.size()) break;
    i32 value = from + found + header.size();
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    i32 end = value;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    out.append(text.sub(from, value - from));
    // A header with nothing after its colon gets no marker.
    if (end > value) out.append(kFiltered);
    // The search resumes at the line end, so a second match inside a replaced value is not looked
    // at again.
    from = end;
  }
  out.append(text.sub(from));
  return out;
}

// A severity outside the four named ones is reported as "fatal".
string_const_ref level_of(u32 severity) noexcept {
  switch (severity) {
    case incident::debug_severity:
      return "debug";
    case incident::info_severity:
      return "info";
    case incident::warning_severity:
      return "warning";
    case incident::error_severity:
      return "error";
    default:
      return "fatal";
  }
}

// Date and time of day in UTC with milliseconds, without a zone letter.
string timestamp_of(i64 micros) {
  string out;
  time::append_iso8601(out, time::parts(time::unix_micro_timestamp(micros)), time::iso8601_millisecond);
  if (!out.empty() && out[out.size() - 1] == 'Z') out.resize(out.size() - 1);
  return out;
}

string code_text_of(const incident::entry& entry) {
  string out;
  entry.owner->code_text(out, entry.code);
  return out;
}

}  // namespace

// Moves the inbox's entries to the client on the dispatcher thread. They are swapped out under the
// lock and delivered after it is released, so reporting threads do not wait while accept() builds
// and posts an event.
class sentry_client::drain_message final : public message {
 public:
  explicit drain_message(shared_ptr<inbox> box) : message(ORV_HERE), box_(std::move(box)) {}
  void handle() override {
    std::vector<shared_ptr<incident::entry>> taken;
    sentry_client* owner = nullptr;
    {
      std::lock_guard<std::mutex> hold(box_->lock);
      // The swap leaves the inbox empty, which is what makes the next consume() post a new drain
      // message.
      taken.swap(box_->entries);
      owner = box_->owner;
    }
    // The owner is made and destroyed on this thread: when set, it lives.
    if (owner == nullptr) return;
    for (const shared_ptr<incident::entry>& each : taken) owner->accept(each);
  }

 private:
  shared_ptr<inbox> box_;
};

// Keys that differ only in ASCII case are equivalent here and so share one count in `missed_`.
bool sentry_client::ascii_less::operator()(const std::string& a, const std::string& b) const noexcept {
  return compare_nocase(string_const_ref(a.data(), static_cast<i32>(a.size())),
                        string_const_ref(b.data(), static_cast<i32>(b.size()))) < 0;
}

// Cuts the DSN at its separators. With "k:s@h/a/7" after the scheme, the public key is "k", the
// secret "s", the host "h", the path "a/" and the project "7".
bool sentry_client::parse_dsn(options& chosen, string_const_ref dsn) {
  const string whole(dsn);
  const i32 scheme_end = whole.find("://");
  if (scheme_end == not_found) return false;
  const string_const_ref scheme = whole.ref().sub(0, scheme_end);
  // The keys travel in a request header: only https keeps them private.
  if (!string::equals_nocase(scheme, "https")) return false;
  const i32 at = whole.find('@', scheme_end + 3);
  if (at == not_found) return false;
  const string_const_ref keys = whole.ref().sub(scheme_end + 3, at - scheme_end - 3);
  const i32 colon_at = whole.find(':', scheme_end + 3);
  // Without a secret key the first colon may be the one before the host's port; only a colon ahead
  // of the "@" splits the keys.
  const i32 colon = colon_at < at ? colon_at - scheme_end - 3 : not_found;
  const string_const_ref public_key = colon == not_found ? keys : keys.sub(0, colon);
  const string_const_ref secret_key = colon == not_found ? string_const_ref() : keys.sub(colon + 1);
  const i32 slash = whole.find('/', at + 1);
  if (slash == not_found) return false;
  const string_const_ref host = whole.ref().sub(at + 1, slash - at - 1);
  // Everything up to and including the last "/" after the host is the path.
  const i32 last = whole.rfind('/');
  // The length is zero when the DSN has a single slash after the host; otherwise the path keeps
  // its closing "/", as store_url_of() requires.
  const string_const_ref path = whole.ref().sub(slash + 1, last - slash);
  const string_const_ref project = whole.ref().sub(last + 1);
  // This is the last check, and `chosen` is written only after it, so a refused DSN leaves no
  // half-filled options.
  if (public_key.empty() || host.empty() || project.empty()) return false;
  chosen.scheme = scheme;
  chosen.public_key = public_key;
  chosen.secret_key = secret_key;
  chosen.host = host;
  chosen.path = path;
  chosen.project = project;
  return true;
}

// Checks the fields again because options can also be filled without parse_dsn(). The empty result
// is the sign by which accept() ignores incidents. Host "h", path "a/" and project "7" give
// "h/a/api/7/store/" after the scheme.
string sentry_client::store_url_of(const options& chosen) {
  if (!string::equals_nocase(chosen.scheme.ref(), "https")) return {};
  if (chosen.host.empty() || chosen.project.empty()) return {};
  if (!chosen.path.empty() && chosen.path[chosen.path.size() - 1] != '/') return {};
  string url = "https://";
  url.append(chosen.host).append("/").append(chosen.path).append("api/").append(chosen.project).append("/store/");
  return url;
}

sentry_client::sentry_client(communicator2& comm, const options& chosen, shared_ptr<incident::filter> chooses)
    : incident::consumer(string_const_ref(), std::move(chooses)),
      options_(chosen),
      store_url_(store_url_of(chosen)),
      http_(comm, http::client_options::with_request_defaults(), string_const_ref()),
      timers_(comm.dispatcher()),
      budget_(static_cast<i32>(chosen.events_per_minute)),
      inbox_(make_shared<inbox>()) {
  // Both the inbox owner and `loop_entry_` must be set before the first consume(), which posts
  // through `loop_entry_`; a drain without an owner discards what it took.
  inbox_->owner = this;
  loop_entry_ = timers_.get_multi_thread_context();
  timers_.post_repeating(make_fun_message(ORV_HERE, [this] { minute_tick(); }), minute_ms);
}

// The tick and retry messages capture `this`, so the timers are cancelled first. Clearing the
// owner under the lock makes a drain message still waiting in the dispatcher return without
// touching the client.
sentry_client::~sentry_client() {
  timers_.cancel();
  std::lock_guard<std::mutex> hold(inbox_->lock);
  inbox_->owner = nullptr;
  inbox_->entries.clear();
}

void sentry_client::consume(const shared_ptr<incident::entry>& delivered) {
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(inbox_->lock);
    // A non-empty inbox means that an earlier call has already arranged a drain, which will take
    // this entry too: three incidents before it runs cost one message.
    first = inbox_->entries.empty();
    inbox_->entries.push_back(delivered);
  }
  // One drain message per burst: it takes everything queued meanwhile.
  if (first) loop_entry_->post(auto_ptr<message>(new drain_message(inbox_)));
}

// Drains the inbox directly instead of waiting for the posted message, which then finds it empty
// and does nothing. It does not wait for delivery: with events still queued, completed() posts the
// notification once the queue runs empty.
void sentry_client::flush() {
  drain_message(inbox_).handle();
  if (queue_.empty()) notifications().post();
}

void sentry_client::accept(const shared_ptr<incident::entry>& entry) {
  if (store_url_.empty()) return;
  if (static_cast<u32>(queue_.size()) < options_.queue_limit) {
    const bool was_empty = queue_.empty();
    // New entries go to the front and the last element is the one in flight, so inserting never
    // disturbs the event being sent. Only an empty queue starts a send here; otherwise a request,
    // a retry timer or the next minute tick carries on.
    queue_.insert(0, entry);
    if (was_empty && budget_ > 0) {
      prepare_last();
      send();
    }
    return;
  }
  string key;
  key.append_format("%{}:%{}@%{}", incident::severity_name(entry->severity), code_text_of(*entry), entry->origin);
  // A key seen for the first time starts at zero, so its first drop counts as one.
  ++missed_[std::string(key.data(), static_cast<size_t>(key.size()))];
}

string sentry_client::event_of(const incident::entry& entry) {
  u8 id[16];
  random::fill(array_ref<u8>(id, 16));
  // RFC 4122 section 4.4: version 4 in the high nibble of octet 6, the
  // variant bits 10 at the top of octet 8.
  id[6] = static_cast<u8>((id[6] & 0x0F) | 0x40);
  // The masks keep the random low bits: 0xAB in octet 6 becomes 0x4B, and 0xFF in octet 8 becomes
  // 0xBF.
  id[8] = static_cast<u8>((id[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  string event_id;
  // Sixteen bytes give 32 digits, high nibble first and without hyphens.
  for (u8 byte : id) {
    event_id.append(digits[byte >> 4], 1);
    event_id.append(digits[byte & 0x0F], 1);
  }

  json::dict event;
  event["event_id"].set_string(event_id);
  event["message"].set_string(without_authorization_values(entry.message));
  event["timestamp"].set_string(timestamp_of(entry.time));
  event["level"].set_string(level_of(entry.severity));
  event["logger"].set_string(options_.client_name);
  event["culprit"].set_string(entry.origin);
  if (!options_.platform.empty()) event["platform"].set_string(options_.platform);
  if (!options_.server_name.empty()) event["server_name"].set_string(options_.server_name);
  if (!options_.release.empty()) event["release"].set_string(options_.release);
  if (!options_.tags.empty()) {
    json::dict& tags = event["tags"].as_dict();
    for (i32 i = 0; i < options_.tags.size(); ++i) {
      tags[options_.tags.pair(i).key.ref()].set_string(options_.tags.pair(i).value.ref());
    }
  }
  json::dict& extra = event["extra"].as_dict();
  extra["Incident Code"].set_string(code_text_of(entry));
  for (i32 i = 0; i < entry.attributes.size(); ++i) {
    const small_string_map::entry& attribute = entry.attributes.pair(i);
    // A telling name hides the whole value; under other names only authorization lines inside the
    // value are replaced.
    extra[attribute.key.ref()].set_string(names_a_secret(attribute.key.ref())
                                              ? string(kFiltered)
                                              : without_authorization_values(attribute.value.ref()));
  }
  return json::format(event, "   ");
}

string sentry_client::auth_header(i64 unix_seconds) const {
  string value;
  value.append_format("Sentry sentry_version=4, sentry_client=%{}/1.0, sentry_timestamp=%{d}, sentry_key=%{}",
                      options_.client_name, unix_seconds, options_.public_key);
  // A DSN without a secret (the current form) sends no "sentry_secret".
  if (!options_.secret_key.empty()) value.append_format(", sentry_secret=%{}", options_.secret_key);
  return value;
}

// Needs a non-empty queue. The body is kept in `body_`, so a timed retry, which calls send()
// alone, repeats the same event id and text.
void sentry_client::prepare_last() { body_ = event_of(*queue_[queue_.size() - 1]); }

void sentry_client::send() {
  // Any state other than ready or done is left over from a failed request, so the HTTP client is
  // reset before it is used again.
  if (http_.state() != http::client::ready && http_.state() != http::client::done) {
    http_.reset(http::client_options::with_request_defaults());
  }
  http::header_list headers;
  http::set_header(headers, "X-Sentry-Auth", auth_header(time::unix_micro_timestamp::now().value / 1000000));
  http::request_body body;
  body.bytes.append(reinterpret_cast<const u8*>(body_.data()), body_.size());
  // A POST that cannot start takes nothing from the budget, but goes through the same back-off as
  // a failed one.
  if (!http_.post(store_url_, std::move(body), [this](http::client&) { completed(); }, std::move(headers))) {
    send_state_ = http_.state();
    retry_later();
    return;
  }
  send_state_ = sending;
  --budget_;
}

void sentry_client::completed() {
  send_state_ = http_.state();
  const string_const_ref status = http_.status_code();
  // Only a 5xx status or an unfinished request is retried. A 4xx answer ends the event, since the
  // same body would block the queue behind it.
  if (send_state_ != http::client::done || (!status.empty() && status[0] == '5')) {
    retry_later();
    return;
  }
  retry_ms_ = initial_retry_ms;
  if (!queue_.empty()) queue_.pop_back_n(1);
  if (!missed_.empty()) {
    // The report goes in at the front and is therefore sent after everything already queued. It
    // takes the slot just freed: a full queue of 100 drops to 99 and returns to 100.
    queue_.insert(0, counts_report());
    missed_.clear();
  }
  if (queue_.empty()) {
    notifications().post();
  } else if (budget_ > 0) {
    prepare_last();
    send();
  }
}

void sentry_client::retry_later() {
  // Without budget no timer is set; minute_tick() resumes the event, and the back-off starts over.
  if (budget_ < 1) {
    retry_ms_ = initial_retry_ms;
    return;
  }
  timers_.post_after(make_fun_message(ORV_HERE, [this] { send(); }), retry_ms_);
  // The delay just used is doubled for the next failure: 5, 10, 20, 40, 80, 160, then 320 s, where
  // it stays.
  retry_ms_ = retry_ms_ * 2 < max_retry_ms ? retry_ms_ * 2 : max_retry_ms;
}

void sentry_client::minute_tick() {
  // Must be worked out before the refill, as it tests for a zero budget. A positive budget with
  // events queued means that a request or a retry timer is already under way, and a second send
  // would collide with it.
  const bool resume = !queue_.empty() && budget_ == 0 && send_state_ != sending;
  budget_ = static_cast<i32>(options_.events_per_minute);
  if (resume) {
    prepare_last();
    send();
  }
}

// Packs the counts as attributes of an ordinary entry, so event_of() writes them under "extra"
// like those of other incidents.
shared_ptr<incident::entry> sentry_client::counts_report() const {
  shared_ptr<incident::entry> report = make_shared<incident::entry>();
  report->severity = incident::warning_severity;
  report->time = time::unix_micro_timestamp::now().value;
  report->origin = location(ORV_HERE).to_string();
  report->message = "Missed incident counts.";
  for (const auto& [key, count] : missed_) {
    report->attributes[string_const_ref(key.data(), static_cast<i32>(key.size()))].set_value(count);
  }
  return report;
}

}  // namespace orv::network
