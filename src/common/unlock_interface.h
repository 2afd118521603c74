// The unlock service's D-Bus interface: names, the introspection data and the error
// domain, shared by the service and the host that calls it.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string_view>

namespace tarsel::unlock {

inline constexpr const char* kBusName = "org.tarsel.WalletUnlock1";
inline constexpr const char* kObjectPath = "/org/tarsel/WalletUnlock1";
inline constexpr const char* kInterface = "org.tarsel.WalletUnlock1";
inline constexpr std::string_view kErrorPrefix = "org.tarsel.WalletUnlock1.Error.";

// Length of the per-user secret, which never leaves the service.
inline constexpr std::size_t kSecretSize = 32;
// What goes through a caller's channel: the shared X coordinate of Open, or the public
// point (X then Y, 32 bytes each) followed by the key blob of CreateKey.
inline constexpr std::size_t kSharedSize = 32;
inline constexpr std::size_t kPointSize = 64;
// No key blob is near this; anything longer is not one.
inline constexpr std::size_t kMaxKeyBlob = 4096;
// No-matches one verification may run to.
inline constexpr unsigned kMaxTries = 10;

inline constexpr const char* kIntrospection = R"(<node>
  <interface name="org.tarsel.WalletUnlock1">
    <method name="Verify">
      <arg name="tries" type="u" direction="in"/>
      <arg name="id" type="t" direction="out"/>
    </method>
    <method name="CreateKey">
      <arg name="channel" type="h" direction="in"/>
      <arg name="tries" type="u" direction="in"/>
      <arg name="id" type="t" direction="out"/>
    </method>
    <method name="Open">
      <arg name="key" type="ay" direction="in"/>
      <arg name="point" type="ay" direction="in"/>
      <arg name="channel" type="h" direction="in"/>
      <arg name="tries" type="u" direction="in"/>
      <arg name="id" type="t" direction="out"/>
    </method>
    <method name="Cancel">
      <arg name="id" type="t" direction="in"/>
    </method>
    <signal name="VerifyStatus">
      <arg name="id" type="t"/>
      <arg name="result" type="s"/>
      <arg name="done" type="b"/>
    </signal>
    <signal name="VerifyEnded">
      <arg name="id" type="t"/>
      <arg name="error" type="s"/>
      <arg name="message" type="s"/>
    </signal>
  </interface>
</node>)";

// The service's errors, as org.tarsel.WalletUnlock1.Error.<name>.
enum class Error : int {
  failed,              // anything else; the message says what
  noMatch,             // the finger did not match, as many times as the caller allowed
  cancelled,           // Cancel, or the caller left the bus
  timedOut,            // the verification ran past the service's time limit
  disconnected,        // the reader went away during the verification
  deviceInUse,         // another program holds the reader
  noDevice,            // no fingerprint daemon, or it has no reader
  busy,                // this user already has a verification running
  limitReached,        // too many verifications at once, of all users together
  badDescriptor,       // channel is not a connected AF_UNIX SOCK_SEQPACKET socket
  noSuchVerification,  // Cancel of an id this caller does not own (or that has ended)
  permissionDenied,    // the fingerprint daemon refused the service
  keyRefused,          // after a match: the key refused its auth (the fingers changed)
  keyNotUsable,        // after a match: the key blob does not load (damaged, another or a cleared TPM)
  noTPM,               // the service cannot use the TPM
  notAuthorized,       // polkit does not allow this caller to use the reader
  rateLimited,         // this user left too many verifications in a row; try again later
};

inline constexpr struct {
  Error code;
  const char* name;
} kErrorNames[] = {
    {Error::failed, "org.tarsel.WalletUnlock1.Error.Failed"},
    {Error::noMatch, "org.tarsel.WalletUnlock1.Error.NoMatch"},
    {Error::cancelled, "org.tarsel.WalletUnlock1.Error.Cancelled"},
    {Error::timedOut, "org.tarsel.WalletUnlock1.Error.TimedOut"},
    {Error::disconnected, "org.tarsel.WalletUnlock1.Error.Disconnected"},
    {Error::deviceInUse, "org.tarsel.WalletUnlock1.Error.DeviceInUse"},
    {Error::noDevice, "org.tarsel.WalletUnlock1.Error.NoDevice"},
    {Error::busy, "org.tarsel.WalletUnlock1.Error.Busy"},
    {Error::limitReached, "org.tarsel.WalletUnlock1.Error.LimitReached"},
    {Error::badDescriptor, "org.tarsel.WalletUnlock1.Error.BadDescriptor"},
    {Error::noSuchVerification, "org.tarsel.WalletUnlock1.Error.NoSuchVerification"},
    {Error::permissionDenied, "org.tarsel.WalletUnlock1.Error.PermissionDenied"},
    {Error::keyRefused, "org.tarsel.WalletUnlock1.Error.KeyRefused"},
    {Error::keyNotUsable, "org.tarsel.WalletUnlock1.Error.KeyNotUsable"},
    {Error::noTPM, "org.tarsel.WalletUnlock1.Error.NoTPM"},
    {Error::notAuthorized, "org.tarsel.WalletUnlock1.Error.NotAuthorized"},
    {Error::rateLimited, "org.tarsel.WalletUnlock1.Error.RateLimited"},
};

// The GError domain of these errors; registered with GDBus on first use, so that a remote
// error arrives as this domain and code.
inline GQuark errorQuark() {
  static const GQuark quark = [] {
    static gsize registered = 0;
    static const GDBusErrorEntry entries[] = {
        {static_cast<gint>(kErrorNames[0].code), kErrorNames[0].name},
        {static_cast<gint>(kErrorNames[1].code), kErrorNames[1].name},
        {static_cast<gint>(kErrorNames[2].code), kErrorNames[2].name},
        {static_cast<gint>(kErrorNames[3].code), kErrorNames[3].name},
        {static_cast<gint>(kErrorNames[4].code), kErrorNames[4].name},
        {static_cast<gint>(kErrorNames[5].code), kErrorNames[5].name},
        {static_cast<gint>(kErrorNames[6].code), kErrorNames[6].name},
        {static_cast<gint>(kErrorNames[7].code), kErrorNames[7].name},
        {static_cast<gint>(kErrorNames[8].code), kErrorNames[8].name},
        {static_cast<gint>(kErrorNames[9].code), kErrorNames[9].name},
        {static_cast<gint>(kErrorNames[10].code), kErrorNames[10].name},
        {static_cast<gint>(kErrorNames[11].code), kErrorNames[11].name},
        {static_cast<gint>(kErrorNames[12].code), kErrorNames[12].name},
        {static_cast<gint>(kErrorNames[13].code), kErrorNames[13].name},
        {static_cast<gint>(kErrorNames[14].code), kErrorNames[14].name},
        {static_cast<gint>(kErrorNames[15].code), kErrorNames[15].name},
        {static_cast<gint>(kErrorNames[16].code), kErrorNames[16].name},
    };
    static_assert(std::size(entries) == std::size(kErrorNames));
    g_dbus_error_register_error_domain("tarsel-wallet-unlock-error-quark", &registered, entries,
                                       G_N_ELEMENTS(entries));
    return g_quark_from_static_string("tarsel-wallet-unlock-error-quark");
  }();
  return quark;
}

// The full D-Bus name of an error ("org.tarsel.WalletUnlock1.Error.NoMatch").
inline const char* errorName(Error code) {
  for (const auto& e : kErrorNames) {
    if (e.code == code) return e.name;
  }
  return kErrorNames[0].name;
}

}  // namespace tarsel::unlock
