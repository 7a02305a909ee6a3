// orv_service_provider.h: the per-thread registry of named shared services.
//
// Independent components of one thread share one instance of a service (the
// ticker "orv::ticker", the uniform generator
// "orv::random::uniform::generator", the SDK's services) without a global
// object: the first user creates the service and registers it by name, later
// users find it and share it, the last user removes it. The registry is only
// the directory: it stores the pointer it is given and never destroys a
// service.
//
// The convention every shared service follows:
//   orv::service_provider services;                   // 1. a handle
//   auto* s = static_cast<S*>(services.find(S::service_name()));
//   if (s != nullptr) ++s->users;                      // 2. share it ...
//   else services.set(S::service_name(), s = new S);   //    ... or create it
//   ...                                                // 3. use it
//   if (--s->users <= 0) {                             // 4. the last user
//     services.set(S::service_name(), nullptr);        //    unregisters and
//     delete s;                                        //    destroys it
//   }                                                  // 5. drop the handle
//
// Every handle made on a thread refers to that thread's current registry:
// the first handle creates it, the last one destroys it (with its names; a
// later handle starts an empty one). Names compare byte-wise, so letter case
// matters.
// Owns: the registry is owned jointly by its handles; the services are not
//   owned.
// Thread: loop-bound to the thread that made the handle; handles must be
//   destroyed on that thread; nothing is locked.
// Errors: set() throws as `orv::array` grows (the registry is unchanged);
//   find() reports absence as null; the destructor never throws.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

namespace hidden {
struct service_registry;
}  // namespace hidden

class service_provider {
 public:
  // Refers to the calling thread's registry, creating it when there is none.
  service_provider();
  service_provider(const service_provider& other) noexcept;
  service_provider& operator=(const service_provider&) = delete;
  // The last handle of the thread destroys the registry.
  ~service_provider();

  // The service registered under `name`, or null.
  void* find(string_const_ref name) const noexcept;
  // Registers `service` under `name`, replacing the pointer of an existing
  // entry; a null service removes the entry (nothing happens when there is
  // none). A replaced or removed service is not destroyed.
  void set(string_const_ref name, void* service);

  // The number of handles referring to the registry.
  u32 reference_count() const noexcept;

 private:
  hidden::service_registry* registry_;
};

}  // namespace orv
