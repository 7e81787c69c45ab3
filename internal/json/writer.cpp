#include "internal/json/writer.h"

namespace json {

void AppendString(std::string&, std::string_view) {}
void AppendNumber(std::string&, double) {}
Result<void> AppendCompact(std::string&, std::string_view) { return Error{"not implemented"}; }
Result<std::string> EncodeMessage(const messaging::Message&) { return Error{"not implemented"}; }
Result<void> AppendIndented(std::string&, const Document&, int) { return Error{"not implemented"}; }

}  // namespace json
