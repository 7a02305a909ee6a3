// Broadsoft_Xsi_Anywhere.h: the subscriber's BroadWorks Anywhere service
// over XSI: the two service-wide alerting flags, the locations (further
// numbers that ring with the user's line) and each location's settings,
// which it reads, creates, updates and removes. Each operation is one XSI
// action; the caller gets a handle and, later, exactly one callback posted
// on the dispatcher (never inside the call), unless it releases the handle
// first, which withdraws the operation and suppresses a posted result.
//
// Results: a bool is true for a status beginning with "2"; a document
// result is null when the status is not 2xx, the body is not XML or its root
// is not the expected one. Missing elements read as empty texts and false
// flags; a location without uri or phone number is dropped from the list.
// A location URI from the server is appended to "/com.broadsoft.xsi-actions"
// only when it starts with "/" and holds only visible ASCII without "?" or
// "#"; otherwise the operation sends nothing and delivers null or false.
// The user id enters paths as one path segment (`userPath`).
//
// Owns: one reference to the shared XSI object; each operation's state
//   lives until its handle and a running completion are gone.
// Thread: loop-bound: the shared object's dispatcher thread.
// Errors: none thrown but allocation; every outcome is the callback's.
#pragma once

#include "Broadsoft_Xsi_Shared.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {

class Anywhere : orv::noncopyable {
 public:
  struct BasicServiceSettings {
    bool alertAllLocationsForClickToDialCalls = false;
    bool alertAllLocationsForGroupPagingCalls = false;
  };
  struct Location {
    // The location's resource path below "/com.broadsoft.xsi-actions".
    orv::string locationUri;
    orv::string phoneNumber;
    orv::string description;
    bool active = false;
  };
  struct ServiceSettings {
    bool alertAllLocationsForClickToDialCalls = false;
    bool alertAllLocationsForGroupPagingCalls = false;
    orv::array<Location> locations;  // in document order
  };
  struct LocationSettings {
    // The resource updateLocationSettings() writes; getLocationSettings()
    // leaves it empty.
    orv::string locationUri;
    orv::string phoneNumber;
    orv::string description;
    orv::string outboundAlternateNumber;
    bool active = false;
    bool broadworksCallControl = false;
    bool useDiversionInhibitor = false;
    bool answerConfirmationRequired = false;
    orv::string criteriaName;
    bool criteriaActive = false;
  };

  using ServiceSettingsCallback = orv::callback<void(orv::auto_ptr<ServiceSettings>)>;
  using LocationSettingsCallback = orv::callback<void(orv::auto_ptr<LocationSettings>)>;
  using ResultCallback = orv::callback<void(bool)>;

  explicit Anywhere(orv::shared_ptr<Hidden::Shared> shared);

  [[nodiscard]] orv::handle2 getServiceSettings(ServiceSettingsCallback done);
  [[nodiscard]] orv::handle2 setServiceSettings(const BasicServiceSettings& settings, ResultCallback done);
  [[nodiscard]] orv::handle2 getLocationSettings(orv::array_const_ref<char> locationUri, LocationSettingsCallback done);
  [[nodiscard]] orv::handle2 createLocationSettings(const LocationSettings& settings, ResultCallback done);
  [[nodiscard]] orv::handle2 updateLocationSettings(const LocationSettings& settings, ResultCallback done);
  [[nodiscard]] orv::handle2 removeLocationSettings(orv::array_const_ref<char> locationUri, ResultCallback done);

  // The documents as the operations read and write them (also for fuzzing).
  static bool readServiceSettings(const orv::array<orv::u8>& body, ServiceSettings& out);
  static bool readLocationSettings(const orv::array<orv::u8>& body, LocationSettings& out);
  static orv::xml::tree serviceDocument(const BasicServiceSettings& settings);
  // The update form carries "xmlns:xsi" and writes empty texts as nil
  // elements; the create form leaves empty optional texts out.
  static orv::xml::tree locationDocument(const LocationSettings& settings, bool updateForm);
  // Whether a location URI from the server may be appended to the actions
  // root.
  static bool usableLocationUri(orv::string_const_ref uri) noexcept;

  // What create and update are made of: "PUT" (exactly) takes the update
  // path and form, any other method text the create path and form; the
  // request carries the method text as given.
  [[nodiscard]] orv::handle2 putOrPostLocationSettings(orv::array_const_ref<char> method,
                                                       const LocationSettings& settings, ResultCallback done);

 private:
  orv::shared_ptr<Hidden::Shared> m_shared;
};

}  // namespace Broadsoft::Xsi
