// Fuzz target of the XSI service documents: the first byte picks the reader
// (an on/off service by row, the Anywhere service document or a location
// document), the rest is the answer's body. Properties checked beside
// survival:
// - an on/off document is active, inactive, failed or refused; a usable one
//   written back reads to the same status and the same fields;
// - Anywhere lists only locations with a uri and a phone number;
// - a location written back in the update form reads to the same settings
//   (but the criteria, which are never written).
#include <cstddef>
#include <cstdint>

#include "Broadsoft_Xsi_Anywhere.h"
#include "Broadsoft_Xsi_Document.h"
#include "Broadsoft_Xsi_OnOffServices.h"
#include "orv_fuzz_check.h"

namespace {

using namespace Broadsoft::Xsi;

void checkOnOff(orv::i32 row, const orv::array<orv::u8>& body) {
  using Manager = OnOffServicesManager;
  Manager::ServiceSettings read;
  const Manager::ServiceStatus status = Manager::readServiceDocument(row, body, read);
  ORV_FUZZ_CHECK(status >= Manager::Active && status <= Manager::Refused);
  if (status != Manager::Active && status != Manager::Inactive) return;
  read.status[row] = status;
  Manager::ServiceSettings again;
  ORV_FUZZ_CHECK(Manager::readServiceDocument(row, documentBody(Manager::serviceDocument(row, read)), again) == status);
  const Manager::SettingsCodec* codec = Manager::entry(row).codec;
  ORV_FUZZ_CHECK(codec == nullptr || codec->equals(read, again));
}

void checkLocation(const orv::array<orv::u8>& body) {
  Anywhere::LocationSettings read;
  if (!Anywhere::readLocationSettings(body, read)) return;
  Anywhere::LocationSettings again;
  ORV_FUZZ_CHECK(Anywhere::readLocationSettings(documentBody(Anywhere::locationDocument(read, true)), again));
  ORV_FUZZ_CHECK(again.phoneNumber == read.phoneNumber && again.description == read.description &&
                 again.outboundAlternateNumber == read.outboundAlternateNumber && again.active == read.active &&
                 again.broadworksCallControl == read.broadworksCallControl &&
                 again.useDiversionInhibitor == read.useDiversionInhibitor &&
                 again.answerConfirmationRequired == read.answerConfirmationRequired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orv::array<orv::u8> body;
  body.append(data + 1, static_cast<orv::i32>(size - 1));
  const orv::u32 choice = data[0] % (OnOffServicesManager::kServiceCount + 2);
  if (choice < OnOffServicesManager::kServiceCount) {
    checkOnOff(static_cast<orv::i32>(choice), body);
  } else if (choice == OnOffServicesManager::kServiceCount) {
    Anywhere::ServiceSettings service;
    if (Anywhere::readServiceSettings(body, service)) {
      for (const auto& location : service.locations) {
        ORV_FUZZ_CHECK(!location.locationUri.empty() && !location.phoneNumber.empty());
      }
    }
  } else {
    checkLocation(body);
  }
  return 0;
}
