// orv_win_error.h: failed system calls as error values and exceptions.
//
// Error domains for the numbers the platform reports:
// - "POSIX" (`orv::posix::error`): errno values, the failures of this
//   platform's system calls; text "0x%{08X}; " and the system's message
//   (strerror_r in the "C" locale, so the text does not follow the user's
//   language): POSIX(2): 0x00000002; No such file or directory
// - "WIN32" (`orv::win::error`): Windows system error codes, kept for the
//   numbers stored data and peers carry; text "0x%{08X}; " and the system's
//   message, which this platform does not have ("Cannot obtain error
//   message.");
// - "COM" (`orv::win::com::error`): HRESULTs, text
//   0x80070005; ERROR, WIN32, 5 (0x0005) (value, severity, facility, code);
// - "WINSOCK" (`orv::network::winsock_error`): Winsock codes (the system's
//   message only).
// `orv::win::platform_exception` carries such an error value, the place of
// the failed call and the call's text; throw_platform_exception() is the one
// way a failed system call becomes an exception:
//   if (fd < 0) orv::win::throw_platform_exception(errno, ORV_HERE, "::open(path, flags)", true);
// With `log` set the failure is first reported as a Debug incident.
// Thread: thread-safe; the domains are constant objects living for the
//   whole run.
// Errors: formatting an error never fails because of the system (a missing
//   message becomes "Cannot obtain error message."); only output growth can
//   throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_exception.h"
#include "orv_location.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden {
struct platform_message;
}  // namespace hidden

namespace posix {

// errno values of the platform's system calls.
struct error {
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
  // Appends "POSIX(<code>): " and the code's text.
  static string& format(i32 code, string& out);
};

}  // namespace posix

namespace win {

// Windows system error codes (unsigned 32-bit, carried as i32).
struct error {
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
  // Appends "WIN32(<code>): " and the code's text.
  static string& format(u32 code, string& out);
};

namespace com {

// A COM result: negative means failure; bits 16-28 are the facility.
using hresult = i32;

inline constexpr hresult s_ok = 0;
inline constexpr hresult e_notimpl = static_cast<hresult>(0x80004001u);

struct error {
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
};

// {hr, "COM"}.
error_value make_error(hresult hr) noexcept;
// The facility's identifier ("WIN32", "SSPI/SECURITY", ...) or "?".
string_const_ref facility_name(u32 facility) noexcept;
// Creates the system's audio device enumerator and returns the result. This
// platform has none (device lists come from the audio layer): the result is
// e_notimpl and `*enumerator` is set to null.
hresult create_device_enumerator(void** enumerator) noexcept;

}  // namespace com

// Writes the system's message for a Windows error code into the buffer
// (without terminator) and returns its length, trailing white space
// removed; when there is none, "Cannot obtain error message." cut to the
// buffer's size (the result is then min(size, 28)).
i32 format_system_message(char* buffer, i32 size, u32 code) noexcept;

// Reports a failed system call as a Debug incident at `where`: the message
// is `text`, the attribute "System Error" the error's text (an errno value,
// "POSIX" domain).
void log_system_error(u32 code, const location& where, string_const_ref text);

// A failed system call: its error value, the place of the call and the
// call's text.
class platform_exception : public exception {
 public:
  platform_exception(error_value error, const location& where, string_const_ref message);
  platform_exception(const platform_exception& other) noexcept;
  platform_exception(platform_exception&& other) noexcept;
  platform_exception& operator=(const platform_exception& other) noexcept;
  platform_exception& operator=(platform_exception&& other) noexcept;
  ~platform_exception() override;

  // The error as an error-stack entry reads: "POSIX(2): 0x00000002; No such
  // file or directory\nIn file.cpp:12\nNote: <message>".
  string& what(string& out) const override;

  const error_value& error() const noexcept { return error_; }
  string_const_ref message() const noexcept;

 private:
  error_value error_;
  orv::hidden::platform_message* message_;  // shared with copies
};

// Throws platform_exception for an errno value of this platform ("POSIX"
// domain), logging the failure first when `log` is set.
[[noreturn]] void throw_platform_exception(u32 error, const location& where, string_const_ref text, bool log);
// The same for an error value of any domain (a Windows number, an HRESULT).
[[noreturn]] void throw_platform_exception(error_value error, const location& where, string_const_ref text, bool log);

}  // namespace win

namespace network {

// Winsock error codes.
struct winsock_error {
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
};

}  // namespace network

namespace hidden {

// The platform's layer (linux/orv_win_error_platform.cpp).
// Appends the system's text of an errno value ("Unknown error N" for
// numbers it does not know).
void append_errno_text(string& out, i32 code);
// The system's message for a Windows error code into the buffer; false when
// there is none.
[[nodiscard]] bool system_message(u32 code, char* buffer, i32 size, i32& length) noexcept;

}  // namespace hidden
}  // namespace orv
