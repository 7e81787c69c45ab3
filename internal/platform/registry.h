// The current user's keys in the Windows registry (HKEY_CURRENT_USER) and their default values,
// which is where browsers on Windows look up a native-messaging host's manifest.
//
// A key is named by its path below HKEY_CURRENT_USER with backslashes
// ("Software\\Mozilla\\NativeMessagingHosts\\com.wexo.host"); keys and values are UTF-8 in and
// out. Error texts name the key as "HKCU\<key>" and read as on the other systems ("read registry
// key HKCU\Software\x: Permission denied"). Other systems have no registry: there every call
// fails with "... : Function not implemented" (ENOSYS) and changes nothing, so that code for
// Windows compiles, and is checked, everywhere.
#pragma once

#include <optional>
#include <string>

#include "internal/base/result.h"

namespace platform {

// "HKCU\<key>", the way error texts and people name a key of the current user.
inline std::string UserKeyName(const std::string& key) { return "HKCU\\" + key; }

// Creates `key` with its missing parents, when it is missing, and sets its default value to the
// string `value` (REG_SZ), replacing what was there. Error: "set registry key HKCU\<key>:
// <reason>".
Result<void> SetUserKeyDefault(const std::string& key, const std::string& value);

// The default value of `key`, as a browser reads it: nullopt when the key does not exist; a
// REG_EXPAND_SZ value comes with its %VARIABLES% expanded. Errors: "read registry key
// HKCU\<key>: it has no default value" when the key exists without one, "...: its default value
// is not a string" for another type, "...: <reason>" for any other failure.
Result<std::optional<std::string>> ReadUserKeyDefault(const std::string& key);

// Removes `key` with its values; success when it does not exist. A key that has keys below it
// is left: "delete registry key HKCU\<key>: it has keys below it".
Result<void> DeleteUserKey(const std::string& key);

// Removes `key` when it holds neither values nor keys; false when it does, when it does not
// exist, or when it cannot be removed.
bool DeleteUserKeyIfEmpty(const std::string& key);

}  // namespace platform
