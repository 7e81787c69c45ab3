// The proxy core's configuration document: a test's or the long-lived core's, and the one of a
// core shared by several tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/json/document.h"

namespace xray {

// The core configuration for `port` with the raw outbound JSON as the first outbound, indented.
// Errors: "invalid outbound json: <reader text>", or the writer's depth error unprefixed.
Result<std::string> generateConfig(int64_t port, std::string_view outbound);

// Whether a parsed outbound may share a test core: an object that names no other outbound (no
// "proxySettings" or "dialerProxy" string, in letters of any case), whose meaning would change
// beside other outbounds, and that makes the core send no traffic of its own through it (no
// "domainStrategy" other than "AsIs" anywhere in it, no "protocol" "dns" or "loopback"): in a
// shared core that traffic would leave through another member's outbound.
bool Shareable(const json::Document& outbound);

// The configuration of a core shared by several tests: the test configuration's parts, with one
// SOCKS inbound per port tagged "in-<k>", the outbounds (Shareable ones, as raw JSON) tagged
// "test-<k>" in place of their own tag, and one routing rule from each inbound to its outbound.
// Handed to `emit` in parts, in order, one outbound's at a time, so that neither the documents
// nor the text of a whole group are ever held; the first failure of `emit` is returned. Errors:
// "invalid outbound json: <reader text>", the writer's depth error.
Result<void> generateSharedConfig(const std::vector<int64_t>& ports,
                                  const std::vector<std::string_view>& outbounds,
                                  const std::function<Result<void>(std::string_view)>& emit);
// The same as one text.
Result<std::string> generateSharedConfig(const std::vector<int64_t>& ports,
                                         const std::vector<std::string_view>& outbounds);

}  // namespace xray
