#include "orv_incident.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orv_exception.h"
#include "orv_format.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_time.h"

namespace orv::incident {
namespace {

using testing_support::std_text;

shared_ptr<filter> answering(filter_result answer) {
  return orv::make_shared<filter>([answer](const filter_input&) { return answer; });
}

// Records what it receives; may report from inside consume().
class recorder : public consumer {
 public:
  explicit recorder(shared_ptr<filter> chooses, std::vector<std::string>* order = nullptr, const char* name = "")
      : consumer("recorder", std::move(chooses)), order_(order), name_(name) {}
  void consume(const shared_ptr<entry>& delivered) override {
    entries.push_back(delivered);
    if (order_ != nullptr) order_->push_back(name_);
    if (report_inside) {
      if (auto log = info(ORV_HERE)) log.append_message("from inside");
    }
    if (on_consume) on_consume();
  }
  std::vector<shared_ptr<entry>> entries;
  bool report_inside = false;
  std::function<void()> on_consume;

 private:
  std::vector<std::string>* order_;
  const char* name_;
};

std::vector<std::string> g_handled;

class Incidents : public testing::Test {
 protected:
  void SetUp() override {
    g_handled.clear();
    hidden::set_synchronous_handler([](const entry& e) { g_handled.push_back(std_text(e.message)); });
  }
  void TearDown() override { hidden::set_synchronous_handler(nullptr); }
  void deliver() {
    message_loop::pump_for(0);
    while (message_loop::dispatch_one()) {
    }
  }
  message_loop loop_;
};

void report(const char* text, u32 severity = info_severity) {
  if (auto log = report_with_severity(ORV_HERE, {}, severity)) log.append_message(text);
}

TEST_F(Incidents, NothingIsRecordedWithoutConsumers) {
  bool filled = false;
  if (auto log = info(ORV_HERE)) filled = true;
  EXPECT_FALSE(filled);
  EXPECT_TRUE(g_handled.empty());
}

TEST_F(Incidents, FilterBitsChooseHandlersAndConsumers) {
  recorder handlers_only(answering(for_handlers));
  report("one");
  deliver();
  EXPECT_EQ(g_handled, (std::vector<std::string>{"one"}));
  EXPECT_TRUE(handlers_only.entries.empty());

  recorder consumers(answering(for_consumers));
  report("request", request_only_severity);
  deliver();
  EXPECT_EQ(g_handled.size(), 1u);  // "Request Only" never reaches the handlers
  ASSERT_EQ(consumers.entries.size(), 1u);
  EXPECT_EQ(consumers.entries[0]->message, "request");
}

TEST_F(Incidents, ReportsFromInsideDeliveryAreNotRecorded) {
  recorder r(answering(for_consumers));
  r.report_inside = true;
  report("outer");
  deliver();
  deliver();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0]->message, "outer");
}

TEST_F(Incidents, EntryFields) {
  recorder r(answering(for_consumers));
  const i64 before = time::unix_micro_timestamp::now().value;
  if (auto log = warning(location("a/b/x.cpp", 9, 10), "conn-7")) {
    log.set_int_attribute("Socket Id", 5).set_attribute("Socket State", "open").set_int_attribute("Socket Id", 7);
    log.set_uint64_attribute("Big", 18446744073709551615ull).set_address_value_attribute("Where", 0xabc);
    log.set_wide_text_attribute("Wide", u"\u00e9").set_formatted_attribute("Pair", "%{}/%{}", 3, -4);
    log.set_text_attribute("Literal", "100%%{x}");
    log.set_error_attribute("Failure", error_value{2, &generic_error::domain()});
  }
  deliver();
  ASSERT_EQ(r.entries.size(), 1u);
  const entry& e = *r.entries[0];
  EXPECT_EQ(e.origin, "x.cpp:10");
  EXPECT_EQ(e.correlation_id, "conn-7");
  EXPECT_EQ(e.severity, warning_severity);
  EXPECT_GE(e.time, before);
  ASSERT_EQ(e.attributes.size(), 8);
  EXPECT_EQ(e.attributes.get("Failure").ref(), "GENERIC(2): Precondition Violation");
  EXPECT_EQ(e.attributes.pair(0).key.ref(), "Socket Id");
  EXPECT_EQ(e.attributes.pair(0).value.ref(), "7");
  EXPECT_EQ(e.attributes.pair(1).key.ref(), "Socket State");
  EXPECT_EQ(e.attributes.get("Big").ref(), "18446744073709551615");
  EXPECT_EQ(e.attributes.get("Where").ref(), "@0x0000000000000ABC");
  EXPECT_EQ(e.attributes.get("Wide").ref(), "\xc3\xa9");
  EXPECT_EQ(e.attributes.get("Pair").ref(), "3/-4");
  EXPECT_EQ(e.attributes.get("Literal").ref(), "100%{x}");
  string code;
  EXPECT_EQ(general::domain().code_text(code, 5), "???");
}

TEST_F(Incidents, LaterConsumersReceiveFirstAndSharedFiltersStay) {
  std::vector<std::string> order;
  const shared_ptr<filter> shared = answering(for_consumers);
  auto first = make_auto<recorder>(shared, &order, "first");
  auto second = make_auto<recorder>(shared, &order, "second");
  report("x");
  deliver();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  second.reset();  // the shared filter stays for the first
  report("y");
  deliver();
  EXPECT_EQ(first->entries.size(), 2u);
  first.reset();  // no consumer left: nothing is recorded
  bool filled = false;
  if (auto log = info(ORV_HERE)) filled = true;
  EXPECT_FALSE(filled);
}

// From 1000 waiting entries on, reports are dropped and counted per source
// position; the skip notice precedes the next recorded entry once fewer than
// 500 wait.
TEST_F(Incidents, RateLimitDropsCountsAndResumes) {
  // Time stands still, so delivering a thousand entries never outlasts a
  // delivery slice, however busy the machine.
  testing_support::virtual_clock clock;
  recorder r(answering(for_consumers));
  for (int i = 0; i < 999; ++i) report("filler");
  EXPECT_EQ(hidden::pending_entries_for_test(), 999);
  report("the thousandth");  // 999 waiting: recorded
  EXPECT_EQ(hidden::pending_entries_for_test(), 1000);
  for (int i = 0; i < 3; ++i) {
    if (auto log = info(location("lost.cpp", 8, 1))) log.append_message("lost");
  }
  if (auto log = info(location("lost.cpp", 8, 2))) log.append_message("lost");
  EXPECT_EQ(hidden::pending_entries_for_test(), 1000);
  deliver();
  EXPECT_EQ(r.entries.size(), 1000u);
  report("after");
  deliver();
  ASSERT_EQ(r.entries.size(), 1002u);
  const entry& notice = *r.entries[1000];
  EXPECT_EQ(notice.severity, warning_severity);
  EXPECT_EQ(std_text(notice.message),
            "orv::incident::hidden::log::retain_if_exists\nSkipping incident entries due to excessive reporting "
            "activity");
  EXPECT_EQ(notice.attributes.get("lost.cpp:1").ref(), "3");
  EXPECT_EQ(notice.attributes.get("lost.cpp:2").ref(), "1");
  EXPECT_EQ(r.entries[1001]->message, "after");
}

// A delivery that runs 50 ms or more yields and resumes after a pause as
// long as it ran.
TEST_F(Incidents, DeliveryYieldsAfterASlice) {
  testing_support::virtual_clock clock;
  recorder r(answering(for_consumers));
  r.on_consume = [&clock] { clock.advance(60); };
  report("a");
  report("b");
  report("c");
  message_loop::dispatch_one();  // the wake-up
  message_loop::dispatch_one();  // one delivery slice: one entry of 60 ms
  EXPECT_EQ(r.entries.size(), 1u);
  clock.run_for(59);
  EXPECT_EQ(r.entries.size(), 1u);
  clock.run_for(1);  // the next slice
  EXPECT_EQ(r.entries.size(), 2u);
  clock.run_for(60);
  EXPECT_EQ(r.entries.size(), 3u);
}

TEST_F(Incidents, TheLoopReportsSlowMessagesAndFailedHandlers) {
  testing_support::virtual_clock clock;
  recorder r(answering(for_consumers));
  message_loop::post(make_fun_message(location("slow.cpp", 8, 3), [&clock] { clock.advance(200); }));
  message_loop::post(make_fun_message(location("bad.cpp", 7, 4), [] { throw_general_exception("broken", ORV_HERE); }));
  deliver();
  deliver();
  ASSERT_EQ(r.entries.size(), 2u);
  const entry& slow = *r.entries[0];
  EXPECT_EQ(slow.code, general::busy_code);
  EXPECT_EQ(slow.origin, "slow.cpp:3");
  EXPECT_EQ(slow.attributes.get("Duration").ref(), "200000");
  EXPECT_EQ(slow.attributes.pair(0).key.ref(), "Unix Timestamp");
  const entry& failed = *r.entries[1];
  EXPECT_EQ(failed.severity, bug_severity);
  EXPECT_NE(failed.details.find("broken ["), not_found);
}

// A domain with codes of its own, for the text form.
class sip_domain final : public domain {
 public:
  string_const_ref name() const noexcept override { return "SIP"; }
  string& code_text(string& out, i32 code) const override { return out.append_format("%{}: %{}", name(), code); }
};

TEST(IncidentText, PlainAndFullEntries) {
  entry plain;
  plain.severity = debug_severity;
  plain.time = 978307200123456;
  plain.origin = "x.cpp:1";
  plain.message = "A\r\nB";
  string text;
  EXPECT_EQ(plain.format(text), "2001-01-01T00:00:00.123Z (978307200123456)\nA\nB\n\n");
  string without_time;
  EXPECT_EQ(plain.format(without_time, entry::time_line::omit), "\nA\nB\n\n");

  const sip_domain sip;
  entry full;
  full.severity = warning_severity;
  full.owner = &sip;
  full.code = 1;
  full.time = 0;
  full.origin = "x.cpp:10";
  full.correlation_id = "c1";
  full.message = "Sip::Call::onRequest";
  full.attributes["Remote Address"].value = "192.0.2.1:5060";
  full.details = "body";
  string full_text;
  EXPECT_EQ(full.format(full_text),
            "Warning\nSIP: 1\n1970-01-01T00:00:00.000Z (0)\nOrigin: x.cpp:10\nSip::Call::onRequest\n"
            "Correlation Id: c1\nRemote Address: 192.0.2.1:5060\nbody\n\n");

  entry indented;
  indented.severity = info_severity;
  indented.attributes["Id"].value = "first\nsecond";
  indented.attributes["Longer Name"].value = "v";
  string indented_text;
  indented.format(indented_text, entry::time_line::omit);
  EXPECT_NE(indented_text.find("         Id: first\n             second\nLonger Name: v\n"), not_found);
}

}  // namespace
}  // namespace orv::incident
