// Softphone_ScreenIds.h: identifiers of screen texts that the SDK core and
// the screens share: the texts, buttons and links of the first-start
// provisioning screen, and the identifier of the quick-dial list, which the
// contact screens handle beside the contact sources. (The contact field
// identifiers of the screens are Qt texts and live with the application.)
// Compile-time constants: they exist before any initialiser runs.
// Thread: immutable.
// Errors: none.
#pragma once

#include "orv_array_ref.h"

namespace Softphone {

namespace InitialScreenIds {

inline constexpr orv::string_const_ref cloudId = "initial_screen_cloud_id";
inline constexpr orv::string_const_ref cloudLink0 = "initial_screen_cloud_link0";
inline constexpr orv::string_const_ref cloudLink1 = "initial_screen_cloud_link1";
inline constexpr orv::string_const_ref country = "initial_screen_country";
inline constexpr orv::string_const_ref signIn = "initial_screen_sign_in";
inline constexpr orv::string_const_ref password = "initial_screen_password";
inline constexpr orv::string_const_ref phoneNumber = "initial_screen_phone_number";
inline constexpr orv::string_const_ref scanQr = "initial_screen_scan_qr";
inline constexpr orv::string_const_ref retry = "initial_screen_retry";
inline constexpr orv::string_const_ref verify = "initial_screen_verify";

}  // namespace InitialScreenIds

namespace ContactFieldIds {

inline constexpr orv::string_const_ref quickDial = "qd";

}  // namespace ContactFieldIds
}  // namespace Softphone
