/*
 * Tests the owning pointers and handles by watching when, and in which order, the objects they own
 * are destroyed. Most tests share one pattern: an object writes its id to a log in its destructor,
 * and the test compares the log after each reset, move or scope end. The log is declared before
 * the owners, so it outlives them. Shared ownership is also checked through its counts and by a
 * race between two threads.
 */
#include "orv_auto_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::placement;

// Writes its id to the log when destroyed, so the log shows both that an object was deleted and
// when. The log must outlive the object.
struct watcher {
  std::vector<int>* log;
  int id;
  watcher(std::vector<int>* l, int i) : log(l), id(i) {}
  virtual ~watcher() { log->push_back(id); }
};

// A destructor that looks at its owner.
struct inspects_owner {
  auto_ptr<inspects_owner>* owner;
  bool saw_empty_owner = false;
  bool* result;
  inspects_owner(auto_ptr<inspects_owner>* o, bool* r) : owner(o), result(r) {}
  // Runs in the middle of the owner's reset, so it sees whether the owner has already let go of
  // this object.
  ~inspects_owner() { *result = owner->get() == nullptr; }
};

TEST(AutoPtr, OwnsAndPoisons) {
  std::vector<int> log;
  placement<auto_ptr<watcher>> slot;
  slot.construct(new watcher(&log, 1));
  // Deletes watcher 1, then the slot's memory must hold all ones where the pointer was.
  slot.destroy();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_EQ(slot.field_at<std::uintptr_t>(0), ~std::uintptr_t{0});

  auto_ptr<watcher> a = make_auto<watcher>(&log, 2);
  auto_ptr<watcher> b = make_auto<watcher>(&log, 3);
  a = std::move(b);  // deletes 2, keeps 3
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  // b has to be empty, or watcher 3 would be deleted by both a and b.
  EXPECT_EQ(b.get(), nullptr);  // NOLINT(bugprone-use-after-move)
  // Gives up ownership without deleting, so the test has to delete the object itself.
  watcher* raw = a.release();
  EXPECT_EQ(a.get(), nullptr);
  delete raw;
  EXPECT_EQ(log.back(), 3);
}

TEST(AutoPtr, ResetEmptiesTheOwnerBeforeDeleting) {
  bool saw_empty = false;
  auto_ptr<inspects_owner> owner;
  owner.reset(new inspects_owner(&owner, &saw_empty));
  // Were the pointer cleared only after the delete, the destructor would still find itself in the
  // owner and saw_empty would stay false.
  owner.reset();
  EXPECT_TRUE(saw_empty);
}

TEST(AutoPtr, ArrayDeletesFromTheLast) {
  std::vector<int> log;
  {
    auto_ptr_array<watcher> owned;
    for (int i = 1; i <= 3; ++i) {
      auto_ptr<watcher> one = make_auto<watcher>(&log, i);
      // push_back takes the pointer over, leaving one empty, so the watcher survives the end of
      // each pass.
      owned.push_back(std::move(one));
      EXPECT_EQ(one.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    }
    EXPECT_EQ(owned.size(), 3);
    EXPECT_EQ(owned[1]->id, 2);
  }
  EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
}

TEST(SharedPtr, CountsAndExpiry) {
  std::vector<int> log;
  shared_ptr<watcher> first(new watcher(&log, 1));
  EXPECT_EQ(first.use_count(), 1);
  // The strong references together hold one weak reference, so the count is 1 without any weak_ptr
  // and 2 once one exists.
  EXPECT_EQ(first.weak_count(), 1);
  shared_ptr<watcher> second = first;
  weak_ptr<watcher> weak(first);
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(first.weak_count(), 2);
  first.reset();
  second.reset();
  EXPECT_EQ(log, (std::vector<int>{1}));  // disposed while the weak pointer keeps the block
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(weak.lock());

  // Qualified because the std::vector argument makes the compiler look for make_shared in
  // namespace std as well.
  shared_ptr<watcher> made = orv::make_shared<watcher>(&log, 2);
  EXPECT_EQ(made.use_count(), 1);
  EXPECT_EQ(made.weak_count(), 1);
  // The conversion to const shares the same counts, so made now reports two owners.
  shared_ptr<const watcher> converted = made;
  EXPECT_EQ(made.use_count(), 2);
}

struct node : enable_shared_from_this<node> {
  int value = 5;
};

TEST(SharedPtr, SharedFromThis) {
  shared_ptr<node> owner = orv::make_shared<node>();
  shared_ptr<node> again = owner->shared_from_this();
  EXPECT_EQ(again.get(), owner.get());
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(owner.weak_count(), 2);  // the joint reference and the self-reference

  // Built from a raw pointer and not by make_shared; the self-reference has to be set up on this
  // path too.
  shared_ptr<node> separate(new node);
  EXPECT_EQ(separate->shared_from_this().get(), separate.get());
}

struct counted : intrusive_counted {
  std::vector<int>* log;
  explicit counted(std::vector<int>* l) : log(l) {}
  ~counted() { log->push_back(9); }
};

TEST(SharedPtr, IntrusiveCount) {
  std::vector<int> log;
  {
    shared_ptr_intrusive<counted> a = make_intrusive<counted>(&log);
    shared_ptr_intrusive<counted> b = a;
    // b still holds the object, so dropping a must not delete it; the log gets its entry when b
    // leaves the scope.
    a.reset();
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<int>{9}));
}

// A weak pointer racing with the release of the last strong reference either
// gets the live object or nothing; it never revives a disposed object.
TEST(SharedPtr, LockNeverRevives) {
  // One round may miss the critical moment, so the race is repeated with a new object each time.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> alive{1};
    struct flag {
      std::atomic<int>* alive;
      explicit flag(std::atomic<int>* a) : alive(a) {}
      ~flag() { alive->store(0); }
    };
    shared_ptr<flag> strong = orv::make_shared<flag>(&alive);
    weak_ptr<flag> weak(strong);
    // Captures by reference, so the thread must be joined before alive and weak go out of scope at
    // the end of the round.
    std::thread locker([&] {
      for (int i = 0; i < 50; ++i) {
        shared_ptr<flag> got = weak.lock();
        if (got) {
          // While got is held the object cannot be disposed, so alive must still be 1; a 0 would
          // mean that lock returned a dead object.
          ASSERT_EQ(alive.load(), 1);
        }
      }
    });
    // Races with the loop above. If the thread holds got at this moment, the object is destroyed
    // there instead.
    strong.reset();
    locker.join();
    EXPECT_FALSE(weak.lock());
  }
}

TEST(Handle2, ReleaseDisposesSharedState) {
  std::vector<int> log;
  shared_ptr<watcher> state = orv::make_shared<watcher>(&log, 7);
  weak_ptr<watcher> observer(state);
  // The state is moved in, which makes held its only strong owner; observer does not keep it
  // alive.
  handle2 held(std::move(state));
  EXPECT_FALSE(held.empty());
  EXPECT_FALSE(observer.expired());
  held.release();
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(observer.expired());
  EXPECT_EQ(log, (std::vector<int>{7}));
}

TEST(Handle2, DisposerReleasesAllFromTheLast) {
  std::vector<int> log;
  {
    struct owner : enable_handle2_disposer {};
    owner o;
    // Each handle is the sole owner of its watcher, so the empty log shows that add keeps them
    // alive until o is destroyed.
    for (int i = 1; i <= 3; ++i) o.add(handle2(orv::make_shared<watcher>(&log, i)));
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
}

TEST(Handle, DestructionCancels) {
  struct registration : handle {
    bool* cancelled;
    explicit registration(bool* c) : cancelled(c) {}
    ~registration() override { *cancelled = true; }
  };
  bool cancelled = false;
  // Held through the base type, so the reset reaches the derived destructor only because handle's
  // destructor is virtual.
  auto_ptr<handle> h(new registration(&cancelled));
  EXPECT_FALSE(cancelled);
  h.reset();
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace orv
