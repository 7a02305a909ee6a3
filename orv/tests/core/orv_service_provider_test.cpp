/*
 * Checks a registry of named pointers that exists once per thread. The service_provider objects of
 * one thread are counted handles to the same registry, and the entries go when the last handle
 * does. The registry does not own what it points to, so the tests can register the addresses of
 * local variables.
 */
#include "orv_service_provider.h"

#include <gtest/gtest.h>

#include <thread>

#include "orv_thread.h"

namespace orv {
namespace {

TEST(ServiceProvider, HandlesOfOneThreadShareItsRegistry) {
  int service = 0;
  service_provider first;
  first.set("orv::ticker", &service);
  {
    service_provider second;
    EXPECT_EQ(second.find("orv::ticker"), &service);
    EXPECT_EQ(first.reference_count(), 2u);
  }
  EXPECT_EQ(first.reference_count(), 1u);

  // Another thread has a registry of its own.
  void* seen_there = &service;
  // seen_there starts out non-null, so the nullptr expected after the join can only come from the
  // lookup in the other thread.
  thread other(thread::try_begin([&seen_there] {
                 service_provider there;
                 seen_there = there.find("orv::ticker");
               }),
               ORV_HERE);
  other.join();
  EXPECT_EQ(seen_there, nullptr);
  first.set("orv::ticker", nullptr);
}

TEST(ServiceProvider, SetReplacesRemovesAndNeverOwns) {
  int a = 0;
  int b = 0;
  service_provider services;
  services.set("name", &a);
  services.set("name", &b);  // replaced; `a` is not touched
  EXPECT_EQ(services.find("name"), &b);
  services.set("missing", nullptr);  // no entry: no change
  EXPECT_EQ(services.find("missing"), nullptr);
  EXPECT_EQ(services.find("name"), &b);
  services.set("name", nullptr);
  EXPECT_EQ(services.find("name"), nullptr);
}

// Names compare byte-wise: case matters, and a prefix is a different name.
TEST(ServiceProvider, NamesAreExactBytes) {
  int values[5] = {};
  // All five are registered together, so a comparison that folded case or stopped at the shorter
  // length would let one entry replace another.
  const char* names[] = {"svc", "Svc", "svc2", "sv", "svc\xc3\xa9"};
  service_provider services;
  for (int i = 0; i < 5; ++i) services.set(names[i], &values[i]);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(services.find(names[i]), &values[i]);
  }
  EXPECT_EQ(services.find("SVC"), nullptr);
  for (const char* name : names) services.set(name, nullptr);
}

TEST(ServiceProvider, LastHandleDestroysTheRegistry) {
  int service = 0;
  {
    service_provider services;
    // The entry is not removed, so only the end of the registry at the closing brace can make it
    // disappear.
    services.set("left behind", &service);
  }
  service_provider fresh;
  EXPECT_EQ(fresh.find("left behind"), nullptr);
  EXPECT_EQ(fresh.reference_count(), 1u);
}

TEST(ServiceProvider, EachThreadHasItsOwnRegistry) {
  int service = 0;
  service_provider here;
  here.set("here", &service);
  void* seen_there = &service;
  u32 references_there = 0;
  std::thread other([&] {
    service_provider there;
    seen_there = there.find("here");
    references_there = there.reference_count();
  });
  other.join();
  EXPECT_EQ(seen_there, nullptr);
  // 1 and not 2, since the handle named here belongs to another registry.
  EXPECT_EQ(references_there, 1u);
  EXPECT_EQ(here.find("here"), &service);
}

}  // namespace
}  // namespace orv
