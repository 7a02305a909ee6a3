/*
 * Exercises the callable wrapper and the subscriber lists built on it. The first tests bind, copy
 * and move callbacks and follow what happens to their captured state. The others subscribe
 * callbacks to a list and keep the returned handles: releasing a handle, directly or through a
 * disposer, silences its subscription, and a later walk over the list lets the dead entry go. The
 * lambdas capture locals by reference, so those locals must outlive any call made through the
 * list.
 */
#include "orv_callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_string.h"
#include "orv_test_support.h"

namespace orv {
namespace {

struct counter {
  int total = 0;
  void add(int n) { total += n; }
  int doubled(int n) const { return 2 * n + total; }
};

TEST(Callback, BindsLambdasAndMembers) {
  counter c;
  callback<void(int)> add(&c, &counter::add);
  add(3);
  add(4);
  EXPECT_EQ(c.total, 7);
  // A const object needs a const member function here. total is 7 by now, so the call gives 2 * 1
  // + 7 = 9.
  const callback<int(int)> twice(static_cast<const counter*>(&c), &counter::doubled);
  EXPECT_EQ(twice(1), 9);

  string seen;
  callback<void(string_const_ref)> append = [&seen](string_const_ref text) { seen.append(text); };
  append("ab");
  append("cd");
  EXPECT_EQ(seen, "abcd");
  // Pins the object size, so a layout change that alters it fails here.
  EXPECT_EQ(sizeof(callback<void()>), 48u);
}

TEST(Callback, CopyAndMove) {
  int calls = 0;
  callback<void()> a = [&calls] { ++calls; };
  const callback<void()>& same = a;  // through a reference, which compilers do not flag
  a = same;                           // self-assignment leaves it unchanged
  a();
  EXPECT_EQ(calls, 1);

  const callback<void()> empty;
  const callback<void()> empty_copy(empty);
  EXPECT_TRUE(empty_copy.empty());

  // Moving hands over the target and empties the source, while the copy assignment below leaves b
  // and c both callable.
  callback<void()> b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  b();
  EXPECT_EQ(calls, 2);
  callback<void()> c;
  c = b;
  c();
  b = std::move(c);
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
  b();
  EXPECT_EQ(calls, 4);
}

TEST(Callback, CapturedWeakPointerCountsFollowCopies) {
  shared_ptr<int> target = make_shared<int>(1);
  weak_ptr<int> weak(target);
  // One weak_ptr already reads as 2, so the count stands one above the number of weak pointers
  // while the target is alive. The checks below follow the differences: +1 per copy of the lambda,
  // 0 for a move.
  EXPECT_EQ(target.weak_count(), 2);
  {
    callback<int()> read = [weak] {
      shared_ptr<int> locked = weak.lock();
      return locked ? *locked : -1;
    };
    EXPECT_EQ(target.weak_count(), 3);
    callback<int()> copy = read;
    EXPECT_EQ(target.weak_count(), 4);
    callback<int()> moved(std::move(copy));
    EXPECT_EQ(target.weak_count(), 4);
    EXPECT_EQ(moved(), 1);
  }
  EXPECT_EQ(target.weak_count(), 2);
}

TEST(Subscriptions, WalkSkipsReleasedAndKeepsOrder) {
  subscriber_list<void(int)> list;
  std::vector<std::string> calls;
  handle2 a = subscribe<void(int)>(list, [&calls](int n) { calls.push_back("a" + std::to_string(n)); });
  handle2 b = subscribe<void(int)>(list, [&calls](int n) { calls.push_back("b" + std::to_string(n)); });
  handle2 c = subscribe<void(int)>(list, [&calls](int n) { calls.push_back("c" + std::to_string(n)); });
  b.release();
  const i32 alive = list.for_each_alive(1);
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "c1"}));
  // The walk returns the number of live entries and must have packed them at the front in
  // subscription order, because everything past that count is cut off here.
  list.pop_back_n(list.size() - alive);
  ASSERT_EQ(list.size(), 2);
  calls.clear();
  notify(list, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "c2"}));
}

TEST(Subscriptions, ReleasingItselfCompletesTheCall) {
  subscriber_list<void()> list;
  // Declared before subscribing because the lambda releases it by reference from inside its own
  // call.
  handle2 self;
  int calls = 0;
  bool completed = false;
  self = subscribe<void()>(list, [&] {
    ++calls;
    self.release();  // destroys nothing yet: the walk holds a reference
    // Touches captured variables after the release, which works only while the closure is still
    // alive.
    completed = calls > 0;
  });
  notify(list);
  EXPECT_TRUE(completed);
  notify(list);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.size(), 0);
}

TEST(Subscriptions, DisposerSilencesItsSubscriptions) {
  subscriber_list<void()> list;
  int calls = 0;
  {
    struct view : enable_handle2_disposer {};
    // Leaving this scope destroys the view and with it the handles it was given, while the list
    // lives on.
    view v;
    v.add(subscribe<void()>(list, [&calls] { ++calls; }));
    v.add(subscribe<void()>(list, [&calls] { ++calls; }));
    notify(list);
    EXPECT_EQ(calls, 2);
  }
  // Calls nobody, but drops the two dead entries, which the size check relies on.
  notify(list);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list.size(), 0);
}

TEST(Subscriptions, RefuseAnEmptyCallback) {
  subscriber_list<void()> list;
  // The refusal must come before the entry is added, so the list stays empty.
  EXPECT_THROW((void)subscribe<void()>(list, callback<void()>()), general_exception);
  EXPECT_EQ(list.size(), 0);
}

}  // namespace
}  // namespace orv
