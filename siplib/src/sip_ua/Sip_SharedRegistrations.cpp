// Sip_SharedRegistrations.cpp: the registries of the core (body and header
// callbacks in slot lists, server-request, dialog-request and
// subscribe-request handlers), the listener nodes with their events, the
// channel-addresses watch, and the schedulers that post deliveries to what
// is registered.
#include <utility>

#include "Sip_Shared.h"
#include "Sip_SharedDelivery.h"
#include "orv_incident.h"
#include "orv_sip_tree.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::xml::tree;
using Detail::makeDelivery;

// A body or header callback in its slot. Releasing it frees the slot
// (destroying the entry cancels its queued deliveries), then drops the
// reference on the core, which may destroy the core.
template <class Map>
class SlotRegistration final : public orv::handle {
 public:
  SlotRegistration(Shared& shared, Map& map, orv::string_const_ref key, u32 slot)
      : m_shared(&shared), m_map(map), m_key(key), m_slot(slot) {}
  ~SlotRegistration() override {
    const i32 at = m_map.index_of(m_key);
    if (at < m_map.size()) {
      auto& slots = m_map.at_index(at).value->slots;
      if (static_cast<i32>(m_slot) < slots.size()) slots[static_cast<i32>(m_slot)].reset();
    }
  }

 private:
  SharedReference m_shared;  // destroyed after the body: the map lives until then
  Map& m_map;
  orv::string m_key;
  u32 m_slot;
};

// A server-request, dialog-request or subscribe-request handler. Releasing
// it removes its own entry; an entry that a later registration of the key
// replaced is gone already, and the later one stays.
template <class Map, class Entry>
class KeyRegistration final : public orv::handle {
 public:
  KeyRegistration(Shared& shared, Map& map, orv::string_const_ref key, const Entry* entry)
      : m_shared(&shared), m_map(map), m_key(key), m_entry(entry) {}
  ~KeyRegistration() override {
    const i32 at = m_map.index_of(m_key);
    if (at < m_map.size() && m_map.at_index(at).value.get() == m_entry) m_map.erase(at);
  }

 private:
  SharedReference m_shared;
  Map& m_map;
  orv::string m_key;
  const Entry* m_entry;  // identity only, never dereferenced
};

// Puts the callback in the first free slot of the key's list (made and
// inserted when missing); the slot's index.
template <class Map, class Callback>
u32 addToSlots(Map& map, orv::string_const_ref key, Callback callback,
               const orv::shared_ptr<orv::message::dispatcher>& dispatcher) {
  i32 at = map.index_of(key);
  if (at == map.size()) {
    auto made = orv::make_auto<Shared::CallbackSlots<Callback>>();
    made->notifier = dispatcher;
    map.insert(key, std::move(made), &at);
  }
  Shared::CallbackSlots<Callback>& list = *map.at_index(at).value;
  auto entry = orv::make_auto<Shared::HandlerEntry<Callback>>(std::move(callback), list.notifier);
  for (i32 i = 0; i < list.slots.size(); ++i) {
    if (!list.slots[i]) {
      list.slots[i] = std::move(entry);
      return static_cast<u32>(i);
    }
  }
  list.slots.push_back(std::move(entry));
  return static_cast<u32>(list.slots.size() - 1);
}

// Inserts the handler under its key, or puts it in place of the one there
// (which is destroyed, its queued deliveries with it).
template <class Map, class Callback>
const Shared::HandlerEntry<Callback>* setHandler(Map& map, orv::string_const_ref key, Callback callback,
                                                 const orv::shared_ptr<orv::message::dispatcher>& dispatcher) {
  auto entry = orv::make_auto<Shared::HandlerEntry<Callback>>(std::move(callback), dispatcher);
  const Shared::HandlerEntry<Callback>* registered = entry.get();
  map.set(key, std::move(entry));
  return registered;
}

bool knownAddress(const orv::network::address& address) noexcept {
  return !address.host_name.empty() || address.ipv4 != 0 || address.has_ipv6();
}

}  // namespace

// The watch of one `channelAddresses` call: a listener node hears the
// transport's reports; the first report, or the 30000 ms limit, completes
// the watch with a delivery of the addresses through the notifier.
class Shared::ChannelAddressesHandle final : public orv::handle {
 public:
  static constexpr u32 kTimeLimitMs = 30000;

  ChannelAddressesHandle(Shared& shared, ChannelAddressesWatcher watcher)
      : listener(shared), callback(std::move(watcher)), notifier(shared.dispatcher()) {}
  // Members go in reverse: the notifier (pending deliveries and the time
  // limit cancelled), the user's callback, the listener node (its reference
  // on the core dropped last).
  ~ChannelAddressesHandle() override = default;

  // Cancels the time limit, stops listening and posts the current
  // addresses.
  void complete() {
    notifier.cancel_all();
    listener.onChannelAddressesChanged = {};
    notifier.post(makeDelivery(ORV_HERE, [watcher = callback, addresses = listener.shared->m_channelAddresses]() mutable {
      watcher(addresses);
    }));
  }

  Listener listener;
  ChannelAddressesWatcher callback;
  orv::notifier notifier;
};

// Listener nodes

Shared::Listener::Listener(Shared& owner) : shared(&owner), notifier(owner.dispatcher()) {
  shared->addReference();
  shared->linkListener(*this);
}

Shared::Listener::~Listener() {
  shared->unlinkListener(*this);
  notifier.cancel();
  Shared* owner = shared;
  shared = nullptr;
  owner->releaseReference();
}

void Shared::linkListener(Listener& node) noexcept {
  node.previous = nullptr;
  node.next = m_registrations;
  if (m_registrations != nullptr) m_registrations->previous = &node;
  m_registrations = &node;
}

void Shared::unlinkListener(Listener& node) noexcept {
  if (node.previous != nullptr) {
    node.previous->next = node.next;
  } else if (m_registrations == &node) {
    m_registrations = node.next;
  }
  if (node.next != nullptr) node.next->previous = node.previous;
  node.previous = node.next = nullptr;
}

Shared::Listener* Shared::firstListener() const noexcept {
  Listener* node = m_registrations;
  while (node != nullptr && node->previous != nullptr) node = node->previous;
  return node;
}

// Registrations

orv::auto_ptr<orv::handle> Shared::registerBodyCallback(orv::string_const_ref contentType, BodyCallback callback) {
  enter("Sip::Shared::registerBodyCallback");
  const u32 slot = addToSlots(m_bodyCallbacks, contentType, std::move(callback), m_transportDispatcher);
  return orv::make_auto<SlotRegistration<decltype(m_bodyCallbacks)>>(*this, m_bodyCallbacks, contentType, slot);
}

orv::auto_ptr<orv::handle> Shared::registerHeaderCallback(orv::string_const_ref headerName, HeaderCallback callback) {
  enter("Sip::Shared::registerHeaderCallback");
  const u32 slot = addToSlots(m_headerCallbacks, headerName, std::move(callback), m_transportDispatcher);
  return orv::make_auto<SlotRegistration<decltype(m_headerCallbacks)>>(*this, m_headerCallbacks, headerName, slot);
}

orv::auto_ptr<orv::handle> Shared::registerServerRequestHandler(orv::string_const_ref method,
                                                                ServerRequestHandler handler) {
  enter("Sip::Shared::registerServerRequestHandler");
  const auto* entry = setHandler(m_serverRequestHandlers, method, std::move(handler), m_transportDispatcher);
  return orv::make_auto<KeyRegistration<decltype(m_serverRequestHandlers), HandlerEntry<ServerRequestHandler>>>(
      *this, m_serverRequestHandlers, method, entry);
}

orv::auto_ptr<orv::handle> Shared::registerDialogRequestHandler(orv::string_const_ref method,
                                                                DialogRequestHandler handler) {
  enter("Sip::Shared::registerDialogRequestHandler");
  const auto* entry = setHandler(m_dialogRequestHandlers, method, std::move(handler), m_transportDispatcher);
  return orv::make_auto<KeyRegistration<decltype(m_dialogRequestHandlers), HandlerEntry<DialogRequestHandler>>>(
      *this, m_dialogRequestHandlers, method, entry);
}

orv::auto_ptr<orv::handle> Shared::registerSubscribeRequestHandler(orv::string_const_ref eventPackage,
                                                                   DialogRequestHandler handler) {
  enter("Sip::Shared::registerSubscribeRequestHandler");
  const auto* entry = setHandler(m_subscribeRequestHandlers, eventPackage, std::move(handler), m_transportDispatcher);
  return orv::make_auto<KeyRegistration<decltype(m_subscribeRequestHandlers), HandlerEntry<DialogRequestHandler>>>(
      *this, m_subscribeRequestHandlers, eventPackage, entry);
}

orv::auto_ptr<orv::handle> Shared::channelAddresses(ChannelAddressesWatcher watcher) {
  enter("Sip::Shared::channelAddresses");
  auto handle = orv::make_auto<ChannelAddressesHandle>(*this, std::move(watcher));
  if (!getChannelAddresses(*handle)) return {};
  return handle;
}

bool Shared::knowsChannelAddresses() const noexcept { return knownAddress(m_channelAddresses.mappedAddress); }

bool Shared::getChannelAddresses(ChannelAddressesHandle& handle) {
  enter("Sip::Shared::getChannelAddresses");
  if (knowsChannelAddresses()) {
    handle.complete();
    return true;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Sip::Shared::getChannelAddresses\nDiscovering transport channel addresses...");
  }
  ChannelAddressesHandle* watching = &handle;
  handle.listener.onChannelAddressesChanged = [watching] { watching->complete(); };
  handle.notifier.post_after(makeDelivery(ORV_HERE, [watching] { watching->complete(); }),
                             ChannelAddressesHandle::kTimeLimitMs);
  return true;
}

// Schedulers

void Shared::scheduleHeaderCallbacks(const tree& message) {
  enter("Sip::Shared::scheduleHeaderCallbacks");
  if (m_headerCallbacks.empty()) return;
  for (const tree* header : message.child(names::headers).children) {
    const auto* list = m_headerCallbacks.find(header->name.ref());
    if (list == nullptr) continue;
    for (const auto& entry : (*list)->slots) {
      if (!entry) continue;
      entry->notifier.post(makeDelivery(ORV_HERE, [callback = entry->callback, copy = header->clone()]() mutable {
        callback(std::move(copy));
      }));
    }
  }
}

bool Shared::scheduleBodyCallbacks(const tree& message) {
  enter("Sip::Shared::scheduleBodyCallbacks");
  if (m_bodyCallbacks.empty()) return false;
  const orv::stable_string& type = message.child(names::headers).child("Content-Type").attributes.get("type");
  if (type.empty()) return false;
  const auto* list = m_bodyCallbacks.find(type.ref());
  if (list == nullptr) return false;
  const tree& body = message.child(names::body);
  if (!body.data.empty()) {
    for (const auto& entry : (*list)->slots) {
      if (!entry) continue;
      entry->notifier.post(makeDelivery(
          ORV_HERE, [callback = entry->callback, copy = body.clone(), contentType = orv::string(type.ref())]() mutable {
            callback(std::move(copy), contentType);
          }));
    }
  }
  return true;
}

// Transport reports

void Shared::transportError(orv::auto_ptr<orv::network::sip::layer::abstract_transport::error_info> info) {
  enter("Sip::Shared::transportError");
  m_globalContact.state = GlobalContact::Off;
  m_globalContact.seqNo = 1;
  m_globalContact.host = {};
  m_globalContact.port = {};
  m_globalContact.request.reset();
  m_currentContact = tree();
  const ErrorStack error(orv::make_shared<orv::error_stack>(info->error));
  for (Listener* node = firstListener(); node != nullptr; node = node->next) {
    if (!node->onTransportError) continue;
    node->notifier.post(makeDelivery(ORV_HERE, [callback = node->onTransportError, error]() { callback(error); }));
  }
}

void Shared::transportChannelAddressesChanged(
    orv::auto_ptr<orv::network::sip::layer::abstract_transport::channel_addresses_info> info) {
  enter("Sip::Shared::transportChannelAddressesChanged");
  const auto* report = dynamic_cast<const orv::network::sip::layer::channel_addresses_report*>(info.get());
  if (report == nullptr) return;
  if (!report->destinations.empty() && !m_currentRouteSet.empty()) {
    // A report of another channel than the one to our first hop.
    const tree& uri = m_currentRouteSet[0]->child(names::uri);
    const orv::string_const_ref host = uri.attributes.get(names::host).ref();
    const orv::string_const_ref port = uri.attributes.get(names::port).ref();
    bool ours = false;
    for (const auto& destination : report->destinations) {
      if (destination.host.ref() == host && (port.empty() || destination.port.ref() == port)) ours = true;
    }
    if (!ours) return;
  }
  if (report->local == m_channelAddresses.localAddress && report->mapped == m_channelAddresses.mappedAddress &&
      report->remote == m_channelAddresses.remoteAddress) {
    return;
  }
  m_channelAddresses.localAddress = report->local;
  m_channelAddresses.mappedAddress = report->mapped;
  m_channelAddresses.remoteAddress = report->remote;
  for (Listener* node = firstListener(); node != nullptr; node = node->next) {
    if (!node->onChannelAddressesChanged) continue;
    node->notifier.post(makeDelivery(ORV_HERE, [callback = node->onChannelAddressesChanged]() { callback(); }));
  }
}

}  // namespace Sip
