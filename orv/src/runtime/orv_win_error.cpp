#include "orv_win_error.h"

#include <atomic>
#include <utility>

#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_uri.h"

namespace orv {

namespace hidden {

// The message of a platform exception, shared by its copies.
struct platform_message {
  std::atomic<i32> count{1};
  string text;
};

}  // namespace hidden

namespace {

constexpr const char kNoMessage[] = "Cannot obtain error message.";
constexpr i32 kNoMessageLength = static_cast<i32>(sizeof kNoMessage - 1);

i32 trimmed_length(const char* text, i32 length) {
  while (length > 0 && ascii::is_markup_space(text[length - 1])) --length;
  return length;
}

string& append_hex_prefix(string& out, i32 code) {
  return out.append_format("0x%{08X}; ", static_cast<u32>(code));
}

orv::hidden::platform_message* share(orv::hidden::platform_message* message) noexcept {
  if (message != nullptr) message->count.fetch_add(1, std::memory_order_relaxed);
  return message;
}

void release(orv::hidden::platform_message* message) noexcept {
  if (message != nullptr && message->count.fetch_sub(1, std::memory_order_acq_rel) <= 1) delete message;
}

// The facility identifiers of HRESULTs (the Windows SDK's FACILITY_ names
// without the prefix; names sharing a number are joined with "/"), sorted by
// number.
constexpr code_text_row kFacilities[] = {
    {0, "NULL"},
    {1, "RPC"},
    {2, "DISPATCH"},
    {3, "STORAGE"},
    {4, "ITF"},
    {7, "WIN32"},
    {8, "WINDOWS"},
    {9, "SSPI/SECURITY"},
    {10, "CONTROL"},
    {11, "CERT"},
    {12, "INTERNET"},
    {13, "MEDIASERVER"},
    {14, "MSMQ"},
    {15, "SETUPAPI"},
    {16, "SCARD"},
    {17, "COMPLUS"},
    {18, "AAF"},
    {19, "URT"},
    {20, "ACS"},
    {21, "DPLAY"},
    {22, "UMI"},
    {23, "SXS"},
    {24, "WINDOWS_CE"},
    {25, "HTTP"},
    {26, "USERMODE_COMMONLOG"},
    {27, "WER"},
    {31, "USERMODE_FILTER_MANAGER"},
    {32, "BACKGROUNDCOPY"},
    {33, "CONFIGURATION/WIA"},
    {34, "STATE_MANAGEMENT"},
    {35, "METADIRECTORY"},
    {36, "WINDOWSUPDATE"},
    {37, "DIRECTORYSERVICE"},
    {38, "GRAPHICS"},
    {39, "SHELL/NAP"},
    {40, "TPM_SERVICES"},
    {41, "TPM_SOFTWARE"},
    {42, "UI"},
    {43, "XAML"},
    {44, "ACTION_QUEUE"},
    {48, "PLA/WINDOWS_SETUP"},
    {49, "FVE"},
    {50, "FWP"},
    {51, "WINRM"},
    {52, "NDIS"},
    {53, "USERMODE_HYPERVISOR"},
    {54, "CMI"},
    {55, "USERMODE_VIRTUALIZATION"},
    {56, "USERMODE_VOLMGR"},
    {57, "BCD"},
    {58, "USERMODE_VHD"},
    {59, "USERMODE_HNS"},
    {60, "SDIAG"},
    {61, "WEBSERVICES/WINPE"},
    {62, "WPN"},
    {63, "WINDOWS_STORE"},
    {64, "INPUT"},
    {66, "EAP"},
    {80, "WINDOWS_DEFENDER"},
    {81, "OPC"},
    {82, "XPS"},
    {83, "RAS"},
    {84, "MBN/POWERSHELL"},
    {85, "EAS"},
    {98, "P2P_INT"},
    {99, "P2P"},
    {100, "DAF"},
    {101, "BLUETOOTH_ATT"},
    {102, "AUDIO"},
    {103, "STATEREPOSITORY"},
    {109, "VISUALCPP"},
    {112, "SCRIPT"},
    {113, "PARSE"},
    {120, "BLB"},
    {121, "BLB_CLI"},
    {122, "WSBAPP"},
    {128, "BLBUI"},
    {129, "USN"},
    {130, "USERMODE_VOLSNAP"},
    {131, "TIERING"},
    {133, "WSB_ONLINE"},
    {134, "ONLINE_ID"},
    {135, "DEVICE_UPDATE_AGENT"},
    {136, "DRVSERVICING"},
    {153, "DLS"},
    {160, "SOS"},
    {176, "DEBUGGERS"},
    {208, "DELIVERY_OPTIMIZATION"},
    {231, "USERMODE_SPACES"},
    {232, "USER_MODE_SECURITY_CORE"},
    {234, "USERMODE_LICENSING"},
    {256, "SPP/RESTORE/DMSERVER"},
    {257, "DEPLOYMENT_SERVICES_SERVER"},
    {258, "DEPLOYMENT_SERVICES_IMAGING"},
    {259, "DEPLOYMENT_SERVICES_MANAGEMENT"},
    {260, "DEPLOYMENT_SERVICES_UTIL"},
    {261, "DEPLOYMENT_SERVICES_BINLSVC"},
    {263, "DEPLOYMENT_SERVICES_PXE"},
    {264, "DEPLOYMENT_SERVICES_TFTP"},
    {272, "DEPLOYMENT_SERVICES_TRANSPORT_MANAGEMENT"},
    {278, "DEPLOYMENT_SERVICES_DRIVER_PROVISIONING"},
    {289, "DEPLOYMENT_SERVICES_MULTICAST_SERVER"},
    {290, "DEPLOYMENT_SERVICES_MULTICAST_CLIENT"},
    {293, "DEPLOYMENT_SERVICES_CONTENT_PROVIDER"},
    {305, "LINGUISTIC_SERVICES"},
    {885, "WEB"},
    {886, "WEB_SOCKET"},
    {1094, "AUDIOSTREAMING"},
    {1536, "ACCELERATOR"},
    {1793, "MOBILE"},
    {1967, "SQLITE"},
    {1989, "UTC"},
    {1996, "WMAAECMA"},
    {2049, "WEP"},
    {2050, "SYNCENGINE"},
    {2168, "DIRECTMUSIC"},
    {2169, "DIRECT3D10"},
    {2170, "DXGI"},
    {2171, "DXGI_DDI"},
    {2172, "DIRECT3D11"},
    {2173, "DIRECT3D11_DEBUG"},
    {2174, "DIRECT3D12"},
    {2175, "DIRECT3D12_DEBUG"},
    {2184, "LEAP"},
    {2185, "AUDCLNT"},
    {2192, "WINML"},
    {2200, "WINCODEC_DWRITE_DWM"},
    {2201, "DIRECT2D"},
    {2304, "DEFRAG"},
    {2305, "USERMODE_SDBUS"},
    {2306, "JSCRIPT"},
    {2339, "XBOX"},
    {2340, "GAME"},
    {2561, "PIDGENX"},
    {2748, "PIX"},
};

}  // namespace

// ---------------------------------------------------------------------------
// The domains: their texts are the system's messages (POSIX, WIN32,
// WINSOCK) or computed from the code (COM).

namespace {

string& posix_text(string& out, i32 code) {
  append_hex_prefix(out, code);
  const i32 start = out.size();
  orv::hidden::append_errno_text(out, code);
  out.resize(start + trimmed_length(out.data() + start, out.size() - start));
  return out;
}

string& win32_text(string& out, i32 code) {
  append_hex_prefix(out, code);
  char message[256];
  i32 length = 0;
  if (!orv::hidden::system_message(static_cast<u32>(code), message, sizeof message, length)) {
    return out.append(kNoMessage);
  }
  return out.append(string_const_ref(message, trimmed_length(message, length)));
}

string& com_text(string& out, i32 code) {
  const u32 value = static_cast<u32>(code);
  return out.append_format("0x%{08X}; %{}, %{}, %{d} (0x%{04X})", value, code >= 0 ? "SUCCESS" : "ERROR",
                           win::com::facility_name((value >> 16) & 0x1FFF), value & 0xFFFF, value & 0xFFFF);
}

string& winsock_text(string& out, i32 code) {
  char message[512];
  const i32 length = win::format_system_message(message, sizeof message, static_cast<u32>(code));
  out.append(string_const_ref(message, length));
  orv::hidden::wipe(message, sizeof message);
  return out;
}

constinit hidden::immortal<posix::error::_domain> g_posix_domain{"POSIX", posix_text};
constinit hidden::immortal<win::error::_domain> g_win32_domain{"WIN32", win32_text};
constinit hidden::immortal<win::com::error::_domain> g_com_domain{"COM", com_text};
constinit hidden::immortal<network::winsock_error::_domain> g_winsock_domain{"WINSOCK", winsock_text};

}  // namespace

const error_domain& posix::error::domain() noexcept {
  return g_posix_domain.value;
}

string& posix::error::format(i32 code, string& out) {
  return format_error_code(domain(), out, code);
}

const error_domain& win::error::domain() noexcept {
  return g_win32_domain.value;
}

string& win::error::format(u32 code, string& out) {
  return format_error_code(domain(), out, static_cast<i32>(code));
}

i32 win::format_system_message(char* buffer, i32 size, u32 code) noexcept {
  i32 length = 0;
  if (size > 0 && orv::hidden::system_message(code, buffer, size, length)) return trimmed_length(buffer, length);
  const i32 copied = size < kNoMessageLength ? (size > 0 ? size : 0) : kNoMessageLength;
  for (i32 i = 0; i < copied; ++i) buffer[i] = kNoMessage[i];
  return copied;
}

const error_domain& win::com::error::domain() noexcept {
  return g_com_domain.value;
}

error_value win::com::make_error(hresult hr) noexcept {
  return error_value{hr, &error::domain()};
}

string_const_ref win::com::facility_name(u32 facility) noexcept {
  return facility <= 0x1FFF ? find_code_text(kFacilities, static_cast<i32>(facility), "?") : string_const_ref("?");
}

const error_domain& network::winsock_error::domain() noexcept {
  return g_winsock_domain.value;
}

// ---------------------------------------------------------------------------
// Platform exceptions

namespace win {

platform_exception::platform_exception(error_value error, const location& where, string_const_ref message)
    : exception(where), error_(error), message_(new orv::hidden::platform_message{{1}, string(message)}) {}

platform_exception::platform_exception(const platform_exception& other) noexcept
    : exception(other), error_(other.error_), message_(share(other.message_)) {}

platform_exception::platform_exception(platform_exception&& other) noexcept
    : exception(std::move(other)), error_(other.error_), message_(other.message_) {
  other.message_ = nullptr;
}

platform_exception& platform_exception::operator=(const platform_exception& other) noexcept {
  if (this != &other) {
    exception::operator=(other);
    orv::hidden::platform_message* shared = share(other.message_);
    release(message_);
    message_ = shared;
    error_ = other.error_;
  }
  return *this;
}

platform_exception& platform_exception::operator=(platform_exception&& other) noexcept {
  if (this != &other) {
    exception::operator=(std::move(other));
    release(message_);
    message_ = other.message_;
    other.message_ = nullptr;
    error_ = other.error_;
  }
  return *this;
}

platform_exception::~platform_exception() {
  release(message_);
}

string_const_ref platform_exception::message() const noexcept {
  return message_ != nullptr ? message_->text.ref() : string_const_ref();
}

string& platform_exception::what(string& out) const {
  const error_domain& domain = error_.domain != nullptr ? *error_.domain : posix::error::domain();
  format_error_code(domain, out, error_.code);
  out.append("\nIn ");
  where().append_to(out);
  if (!message().empty()) out.append("\nNote: ").append(message());
  return out;
}

namespace {

// The Debug incident of a failed call: the call's text as the message (its
// format escapes resolved), the error's text as "System Error".
void report_failure(error_value error, const location& where, string_const_ref text) {
  if (auto log = incident::debug(where)) {
    log.recorded()->message.append_format(text);
    log.set_error_attribute("System Error",
                            error.domain != nullptr ? error : error_value{error.code, &posix::error::domain()});
  }
}

}  // namespace

void log_system_error(u32 code, const location& where, string_const_ref text) {
  report_failure(error_value{static_cast<i32>(code), &posix::error::domain()}, where, text);
}

void throw_platform_exception(u32 error, const location& where, string_const_ref text, bool log) {
  throw_platform_exception(error_value{static_cast<i32>(error), &posix::error::domain()}, where, text, log);
}

void throw_platform_exception(error_value error, const location& where, string_const_ref text, bool log) {
  if (log) report_failure(error, where, text);
  throw platform_exception(error, where, text);
}

// ---------------------------------------------------------------------------
// COM objects

com::hresult com::create_device_enumerator(void** enumerator) noexcept {
  if (enumerator != nullptr) *enumerator = nullptr;
  return e_notimpl;
}

}  // namespace win

}  // namespace orv
