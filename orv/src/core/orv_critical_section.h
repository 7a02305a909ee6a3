// orv_critical_section.h: the plain mutual-exclusion lock of the foundation
// and its scope guard, over a POSIX mutex (kept out of <mutex> so that widely
// included headers stay light).
// Thread: thread-safe; not recursive.
#pragma once

#include <pthread.h>

#include "orv_types.h"

namespace orv::hidden {

class critical_section : noncopyable {
 public:
  constexpr critical_section() = default;
  ~critical_section() { pthread_mutex_destroy(&mutex_); }

  void enter() { pthread_mutex_lock(&mutex_); }
  void leave() { pthread_mutex_unlock(&mutex_); }

  // Holds the lock for the guard's scope.
  class scope : noncopyable {
   public:
    explicit scope(critical_section& section) : section_(section) { section_.enter(); }
    ~scope() { section_.leave(); }

   private:
    critical_section& section_;
  };

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace orv::hidden
