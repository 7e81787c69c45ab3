// The version of this build: the project's version and, when built from a git checkout, the
// commit, e.g. "0.1.0 (abc1234)". Defined in a source that the build generates.
#pragma once

namespace version {

const char* Text();

}  // namespace version
