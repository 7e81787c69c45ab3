// wexo-register --doctor: checks a registration the way each browser uses it, then the core and
// the logs, and reports what it found.
#pragma once

#include "internal/register/browsers.h"
#include "internal/register/installer.h"

namespace doctor {

// Checks every manifest folder of a browser found on this machine (or of the named browsers, or
// the target folder): the manifest, a launch of its host the way the browser does it with a PING,
// the core, and shows the ends of the logs; a plain report, or JSON with o.json. kFailed when a
// check failed, e.g. a browser that is installed cannot reach the host; kRefused when the options
// name no host or browser it can look at. Never blocks for long: every host and core it starts is
// ended and reaped within a few seconds. Ignores SIGPIPE from its first launch on.
registration::Status Run(const registration::Options& o, const registration::Environment& env,
                         const registration::Output& out);

}  // namespace doctor
