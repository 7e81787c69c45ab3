// The per-user install directory and every path under it. Strings only: nothing here touches the
// file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace config {

// $HOME/Library/Application Support/Wexo, cleaned; "$HOME is not defined" when HOME is unset or
// empty. On Windows %LOCALAPPDATA%\Wexo, with '/' for '\' ("%LOCALAPPDATA% is not defined").
// Reads the environment at each call.
Result<std::string> GetInstallDir();

// The executables' file names, as they stand in the bin folder (and beside the tools in a build).
#if defined(_WIN32)
inline constexpr char kHostFileName[] = "wexo-host.exe";
inline constexpr char kCoreFileName[] = "xray.exe";
#else
inline constexpr char kHostFileName[] = "wexo-host";
inline constexpr char kCoreFileName[] = "xray";
#endif

std::string GetBinDir(std::string_view installDir);     // <installDir>/bin
std::string GetHostFile(std::string_view installDir);   // <installDir>/bin/wexo-host
std::string GetCoreFile(std::string_view installDir);   // <installDir>/bin/xray
std::string GetConfigDir(std::string_view installDir);  // <installDir>/config
std::string GetLogFile(std::string_view installDir);    // <installDir>/config/wexo.log
// <installDir>/config/hosts, the records of the running hosts and their cores
std::string GetHostsDir(std::string_view installDir);
// <installDir>/config/config_run.json, the long-lived core's configuration
std::string GetRunConfigFile(std::string_view installDir);
// <installDir>/config/config_test_<port>.json, the configuration of the test core on `port`
std::string GetTestConfigFile(std::string_view installDir, int64_t port);
// <installDir>/config/config_run.lock, which a host holds from writing config_run.json until its
// core has read it
std::string GetRunLockFile(std::string_view installDir);

// Whether a file name in the configuration folder is the long-lived core's configuration
// (config_run.json), or a test core's (config_test_<digits>.json, at least one digit).
bool IsRunConfigName(std::string_view name);
bool IsTestConfigName(std::string_view name);

// The host's diagnostic log, wexo_host_debug.log in `tmpdir` (the value of TMPDIR; of TEMP on
// Windows, with '/' for '\'), or in /tmp when `tmpdir` is null or empty.
std::string DiagnosticLogPath(const char* tmpdir);
// DiagnosticLogPath of the folder the environment names now.
std::string DiagnosticLogPath();

// Joins the non-empty elements with "/" and cleans the result lexically: no doubled or trailing
// "/", no "." elements, ".." resolved against the element before it; "." for an empty result.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string CleanPath(std::string_view path);

}  // namespace config
