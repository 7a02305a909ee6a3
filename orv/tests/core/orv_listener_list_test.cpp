/*
 * Checks that a listener list calls its entries in the order they were added and hands each the
 * owner pointer. The listeners append to the shared g_calls, so it is cleared before each round
 * that is compared.
 */
#include "orv_listener_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

std::vector<std::string> g_calls;

class named : public listener_list::listener {
 public:
  explicit named(const char* name) : name_(name) {}
  void notify(void* owner) override { g_calls.push_back(name_ + "<-" + *static_cast<std::string*>(owner)); }

 private:
  std::string name_;
};

TEST(ListenerList, NotifiesEveryListenerInOrderWithTheOwner) {
  g_calls.clear();
  named a("a"), b("b"), stranger("c");
  listener_list list;
  list.add(a);
  list.add(b);
  list.add(a);
  std::string owner = "device";
  list.notify_all(&owner);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a<-device", "b<-device", "a<-device"}));

  g_calls.clear();
  // a was added twice; one call drops its first entry alone, leaving b, a.
  EXPECT_TRUE(list.remove(a));
  EXPECT_FALSE(list.remove(stranger));
  EXPECT_EQ(list.size(), 2);
  list.notify_all(&owner);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b<-device", "a<-device"}));
}

}  // namespace
}  // namespace orv
