/*
 * Keeps a per-thread table from names to untyped pointers. The first provider on a thread creates
 * it, later ones there join it and copies share their source's, each raising a plain count; the
 * destructor that brings it to zero frees the table. The stored services are not deleted with it.
 */
#include "orv_service_provider.h"

#include <utility>

#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_string.h"

namespace orv {
namespace hidden {

struct service_registry {
  u32 references = 1;
  // Byte order, a proper prefix first (the default text order).
  array_map<string, void*> entries;
};

}  // namespace hidden

namespace {

// The calling thread's registry, null until a provider is made on it.
thread_local hidden::service_registry* t_registry = nullptr;

hidden::service_registry* current_registry() noexcept {
  return t_registry;
}

}  // namespace

service_provider::service_provider() : registry_(current_registry()) {
  if (registry_ != nullptr) {
    ++registry_->references;
    return;
  }
  registry_ = make_auto<hidden::service_registry>().release();
  t_registry = registry_;
}

service_provider::service_provider(const service_provider& other) noexcept : registry_(other.registry_) {
  ++registry_->references;
}

service_provider::~service_provider() {
  if (--registry_->references > 0) return;
  // Cleared so that the next provider made here builds a new registry instead of joining a freed
  // one.
  if (current_registry() == registry_) t_registry = nullptr;
  delete registry_;
}

void* service_provider::find(string_const_ref name) const noexcept {
  void* const* found = registry_->entries.find(name);
  return found != nullptr ? *found : nullptr;
}

void service_provider::set(string_const_ref name, void* service) {
  // Null is never stored, so a null from find means the name is absent.
  if (service == nullptr) {
    registry_->entries.erase_key(name);
    return;
  }
  registry_->entries.set(name, std::move(service));
}

u32 service_provider::reference_count() const noexcept {
  return registry_->references;
}

}  // namespace orv
