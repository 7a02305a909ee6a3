// orv_http_error_report_client.h: `orv::network::sentry_client`, the
// error-report client. An incident consumer that posts the incidents its
// filter lets through as JSON events to a Sentry server's store endpoint
// (store API, protocol version 4), one at a time, within a per-minute budget
// and with back-off on failure.
//
//   sentry_client::options chosen;
//   if (sentry_client::parse_dsn(chosen, dsn)) chosen.platform = "Linux";
//   sentry_client reporter(comm, chosen, make_shared<incident::filter>(...));
//
// Only https store URLs are used: the DSN's keys travel in the
// "X-Sentry-Auth" header and must never cross the network in the clear; an
// http DSN is refused and gives a client that ignores every incident.
// Attribute values whose names speak of passwords, tokens, secrets,
// credentials or authorization, and the values of HTTP or SIP
// "Authorization:" header lines anywhere in an event's texts, are replaced by
// "[Filtered]" before the event leaves the process.
//
// Queue: at most `queue_limit` entries; the oldest is sent first, and the
// entries that do not fit are counted per "severity:code@origin" key; the
// counts travel in a "Missed incident counts." event after the next
// delivered one. Budget: `events_per_minute` POSTs (first attempts and
// retries alike) per minute tick. Back-off: a failed POST or a 5xx answer
// sends the same event again after 5, 10, 20 ... 320 s; any other answer
// ends the event.
//
// Owns: its HTTP client, the queued entries, the timer and retry messages.
// Thread: consume() from any thread (entries go to the loop thread through
//   a locked inbox); everything else on the communicator's dispatcher
//   thread, where the client is made and destroyed.
// Errors: never thrown; a failed POST is retried, an unusable DSN disables
//   the client.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_http_client.h"
#include "orv_incident.h"
#include "orv_message.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network {

class sentry_client final : public incident::consumer {
 public:
  struct options {
    string public_key;   // "sentry_key"
    string secret_key;   // "sentry_secret"; left out of the header when empty
    string scheme;       // "https" (any case); anything else disables
    string host;         // with ":port" when the DSN has one
    string path;         // store URL prefix: empty or ending with "/"
    string project;
    string client_name = "norvatel-sentry-client";  // header and "logger"
    string platform;                                 // "platform" when set
    string server_name;                              // "server_name" when set
    string release;                                  // "release" when set
    small_string_map tags;                           // "tags" when set
    u32 queue_limit = 100;
    u32 events_per_minute = 20;
  };

  // The "platform" the application sets for this system.
  static constexpr const char* linux_platform = "Linux";

  static constexpr u32 initial_retry_ms = 5000;
  static constexpr u32 max_retry_ms = 320000;
  static constexpr u32 minute_ms = 60000;
  static constexpr u32 sending = http::client::busy;

  // Fills the six DSN fields from scheme "://" public key [":" secret key]
  // "@" host "/" [path "/"] project. False, options unchanged, when a
  // separator or the public key, host or project is missing, or the scheme
  // is not https.
  static bool parse_dsn(options& chosen, string_const_ref dsn);
  // scheme://host/[path]api/project/store/, or empty when unusable (a scheme
  // other than https included).
  static string store_url_of(const options& chosen);

  sentry_client(communicator2& comm, const options& chosen, shared_ptr<incident::filter> chooses);
  ~sentry_client() override;

  // Any thread: hands the entry to the loop thread.
  void consume(const shared_ptr<incident::entry>& delivered) override;
  void flush() override;

  // The event body for an entry, as sent (the id drawn afresh).
  string event_of(const incident::entry& entry);
  // "Sentry sentry_version=4, ..." for the given Unix time.
  string auth_header(i64 unix_seconds) const;

  const string& store_url() const noexcept { return store_url_; }
  // The queue, newest first (the last entry is the one being sent).
  const array<shared_ptr<incident::entry>>& queued() const noexcept { return queue_; }
  u32 send_state() const noexcept { return send_state_; }
  i32 budget() const noexcept { return budget_; }
  u32 current_retry_ms() const noexcept { return retry_ms_; }

 private:
  // The hand-over point between reporting threads and the loop thread; kept
  // alive by the drain message when the client is already gone.
  struct inbox {
    // Guards `entries` and `owner`.
    std::mutex lock;
    std::vector<shared_ptr<incident::entry>> entries;
    sentry_client* owner = nullptr;
  };
  class drain_message;

  void accept(const shared_ptr<incident::entry>& entry);
  void prepare_last();
  void send();
  void completed();
  void retry_later();
  void minute_tick();
  shared_ptr<incident::entry> counts_report() const;

  options options_;
  string store_url_;
  u32 send_state_ = http::client::ready;
  array<shared_ptr<incident::entry>> queue_;
  string body_;
  http::client http_;
  notifier timers_;
  i32 budget_ = 0;
  // Dropped entries per "severity:code@origin", keys ignoring ASCII case.
  struct ascii_less {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
  };
  std::map<std::string, u32, ascii_less> missed_;
  u32 retry_ms_ = initial_retry_ms;
  shared_ptr<inbox> inbox_;
  shared_ptr<message::dispatcher::multi_thread_context> loop_entry_;
};

}  // namespace orv::network
