#include "orv_net_sip_request_counter.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_net_sip_failed_targets.h"

namespace orv::network::sip {
namespace {

std::string text(const stable_string& s) { return std::string(s.data(), static_cast<size_t>(s.size())); }

TEST(RequestCounter, SharesOneEntryAcrossCaseAndSlidesByMinute) {
  request_counter counter;
  counter.count(0, "INVITE");
  counter.count(59999, "invite");
  counter.count(1000, "BYE");
  ASSERT_EQ(counter.bucket(9).size(), 2);
  EXPECT_EQ(text(counter.bucket(9)[0].name), "BYE");
  EXPECT_EQ(text(counter.bucket(9)[1].name), "INVITE");
  EXPECT_EQ(counter.bucket(9)[1].count, 2u);

  counter.count(60000, "OPTIONS");
  EXPECT_EQ(counter.minute(), 1u);
  ASSERT_EQ(counter.bucket(8).size(), 2);
  EXPECT_EQ(counter.bucket(8)[1].count, 2u);
  ASSERT_EQ(counter.bucket(9).size(), 1);

  // Twelve minutes later every bucket is empty before the count.
  counter.count(13 * 60000, "BYE");
  for (i32 i = 0; i < 9; ++i) EXPECT_TRUE(counter.bucket(i).empty()) << i;
  EXPECT_EQ(counter.bucket(9).size(), 1);
}

TEST(RequestCounter, SortsCaseInsensitivelyWithPrefixesFirst) {
  request_counter counter;
  for (const char* name : {"b", "A", "ab", "a_", "Z"}) counter.count(0, name);
  std::string order;
  for (const request_counter::entry& e : counter.bucket(9)) order += text(e.name) + ",";
  // '_' (0x5f) sorts after the folded letters' common prefix "a" but before 'b'.
  EXPECT_EQ(order, "A,a_,ab,b,Z,");
}

TEST(RequestCounter, InventedMethodsPastTheCapCountAsOther) {
  request_counter counter;
  for (int i = 0; i < 1000; ++i) counter.count(0, ("X" + std::to_string(i)).c_str());
  EXPECT_EQ(counter.bucket(9).size(), request_counter::max_names + 1);
  u32 total = 0;
  u32 other = 0;
  for (const request_counter::entry& e : counter.bucket(9)) {
    total += e.count;
    if (text(e.name) == "other") other = e.count;
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(other, 1000u - request_counter::max_names);
}

address at(const char* host, u16 port) { return address::parse(host, port); }

TEST(FailedTargets, RemembersForTenMinutesAndReusesExpiredSlots) {
  failed_targets failed;
  failed.record(at("192.0.2.1", 5060), 1000);
  failed.record(at("192.0.2.1", 5060), 2000);  // same address: one entry, new time
  EXPECT_EQ(failed.size(), 1);
  u64 age = 0;
  EXPECT_TRUE(failed.failed_recently(at("192.0.2.1", 5060), 2000 + 599999, &age));
  EXPECT_EQ(age, 599999u);
  EXPECT_FALSE(failed.failed_recently(at("192.0.2.1", 5060), 2000 + 600000));
  // Different ports are different targets.
  EXPECT_FALSE(failed.failed_recently(at("192.0.2.1", 5061), 2001));

  failed.record(at("192.0.2.2", 5060), 3000);
  EXPECT_EQ(failed.size(), 2);
  // Both expired: the new address takes the last expired slot.
  failed.record(at("192.0.2.3", 5060), 700000);
  EXPECT_EQ(failed.size(), 2);
  EXPECT_TRUE(failed.failed_recently(at("192.0.2.3", 5060), 700001));
  EXPECT_TRUE(failed.failed_recently(at("192.0.2.1", 5060), 601999) == true);
}

}  // namespace
}  // namespace orv::network::sip
