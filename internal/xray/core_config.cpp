#include "internal/xray/manager.h"

namespace xray {

Result<std::string> generateConfig(int64_t, std::string_view) { return Error{"not implemented"}; }

}  // namespace xray
