// Broadsoft_Xsi_OnOffServices.h: the 22 BroadWorks services that are
// switched on or off (forwarding variants, do not disturb, call waiting,
// calling line identity services ...), some with settings of their own.
// `OnOffServicesManager` reads each service's XSI document (GET), keeps one
// status per service and the settings in one record (`ServiceSettings`), and
// writes changed services back (PUT). A filter built from the user's
// assigned services restricts all of it to the services the user has.
//
// States: Initial -> Refreshing (refresh()) -> Ready when the last GET
// answered (at once when the filter allows nothing); Ready -> Storing
// (setServiceSettings()) -> Ready when the last PUT answered (at once when
// nothing differed); Ready -> Refreshing again. Every change records the
// previous state and posts the owner's message in `notifier()`. There is no
// failed state: a service whose answer is not a usable document is Failed,
// or Refused for an XSI "ErrorInfo" with error code 4410.
// Writing: a service is written when its wanted status (Active or Inactive
// only) or its settings differ; the record takes the wanted values first,
// so a PUT that fails leaves them until the next refresh.
//
// Owns: its record, its filter and the handles of its requests.
// Thread: loop-bound: the shared object's dispatcher thread.
// Errors: none thrown but allocation; failures show per service.
#pragma once

#include "Broadsoft_Xsi_Shared.h"
#include "Broadsoft_Xsi_UserServices.h"
#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {

class OnOffServicesManager : orv::noncopyable {
 public:
  static constexpr orv::i32 kServiceCount = 22;

  enum State : orv::u32 { Initial = 0, Refreshing = 1, Storing = 2, Ready = 3 };
  enum ServiceStatus : orv::u8 { Unread = 0, Active = 1, Inactive = 2, Failed = 3, Refused = 4 };

  struct ServiceSettings {
    orv::u8 status[kServiceCount] = {};  // ServiceStatus, by row
    orv::i32 automaticHoldRetrieveTimerSeconds = 60;
    orv::string callForwardingAlwaysNumber;
    bool callForwardingAlwaysRingSplash = false;
    orv::string callForwardingBusyNumber;
    orv::string callForwardingNoAnswerNumber;
    orv::i32 callForwardingNoAnswerNumberOfRings = 5;
    orv::string callForwardingNotReachableNumber;
    bool doNotDisturbRingSplash = false;
    orv::string faxMessagingNumber;
    orv::string faxMessagingExtension;
    orv::string mwiDeliveryToMobileEndpointNumber;
    orv::string remoteOfficeNumber;
  };

  // A service's own settings in the record and in its document.
  class SettingsCodec {
   public:
    virtual bool equals(const ServiceSettings& a, const ServiceSettings& b) const = 0;
    virtual void assign(ServiceSettings& to, const ServiceSettings& from) const = 0;
    // Appends the field elements to the service's document.
    virtual void write(const ServiceSettings& from, orv::xml::tree& document) const = 0;
    // Takes the fields from a usable document; numbers and flags whose text
    // does not read keep their value.
    virtual bool read(const orv::xml::tree& document, ServiceSettings& to) const = 0;

   protected:
    ~SettingsCodec() = default;
  };

  struct ServiceEntry {
    const char* path;  // below ".../services"
    orv::i32 row;
    KnownUserService service;
    const SettingsCodec* codec;  // null: no settings of its own
    const char* element;         // the document's root element
  };
  // The fixed table, by row.
  static const ServiceEntry& entry(orv::i32 row) noexcept;

  explicit OnOffServicesManager(orv::shared_ptr<Hidden::Shared> shared);

  // Only in Initial and Ready: from now on exactly the services in the set
  // are read and written (an empty set allows none). Otherwise ignored.
  void setServiceFilter(orv::array_set<KnownUserService> services);
  // Reads every allowed service (Initial and Ready only).
  void refresh();
  // Writes every allowed service whose wanted status or settings differ
  // (Ready and Storing only).
  void setServiceSettings(const ServiceSettings& wanted);

  State state() const noexcept { return m_state; }
  State previousState() const noexcept { return m_previousState; }
  const ServiceSettings& settings() const noexcept { return m_settings; }
  orv::notifier& notifier() noexcept { return m_notifier; }

  // The status a GET answer's body gives the service of `row` (Failed,
  // Refused, or Active/Inactive with the fields read into `settings`).
  static ServiceStatus readServiceDocument(orv::i32 row, const orv::array<orv::u8>& body, ServiceSettings& settings);
  // The document a PUT writes for the service of `row`.
  static orv::xml::tree serviceDocument(orv::i32 row, const ServiceSettings& settings);

 private:
  bool allowed(const ServiceEntry& row) const;
  void setState(State next);
  void send(const char* method, orv::i32 row, orv::array<orv::u8>&& body);
  void answered(orv::u32 id, orv::i32 row, bool stored, orv::auto_ptr<Hidden::Action> action);

  struct InFlight {
    orv::u32 id;
    orv::handle2 handle;
  };

  orv::shared_ptr<Hidden::Shared> m_shared;
  State m_previousState = Initial;
  State m_state = Initial;
  orv::notifier m_notifier;
  ServiceSettings m_settings;
  bool m_filtered = false;
  orv::array_set<KnownUserService> m_filter;
  orv::array<InFlight> m_requests;
  orv::u32 m_nextId = 1;
};

}  // namespace Broadsoft::Xsi
