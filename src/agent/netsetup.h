// Network set-up for the requests to the monitoring service: the choice of
// proxy ("proxy-uri"), the trusted roots ("override-os-certs") and
// certificate checking ("skip-certs").
//
// Until the service client exists this only validates the settings, so a
// proxy that could never be used stops start-up now rather than at the first
// request. Start-up thread only.
#pragma once

#include <string>

#include "core/result.h"

namespace qz::agent {

// Accepts an empty proxy (none), "auto" (from the environment), an
// http/https proxy URL and a socks5/socks proxy URL (port 1080 when none is
// given). Anything else is the error start-up reports as "bad proxy:".
core::Status NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts);

}  // namespace qz::agent
