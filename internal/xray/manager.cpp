#include "internal/xray/manager.h"

namespace xray {

std::optional<ProcessRecord> coreProcess;

Result<void> Stop() { return {}; }
Result<int64_t> Start(std::string, std::string_view) { return Error{"not implemented"}; }
Result<TestCore> StartTest(std::string, std::string_view) { return Error{"not implemented"}; }
void EndAllTestCores() {}

}  // namespace xray
