#include "internal/json/reader.h"

namespace json {

Result<void> Validate(std::string_view) { return Error{"not implemented"}; }
Result<Document> Parse(std::string_view) { return Error{"not implemented"}; }
Result<messaging::Message> DecodeMessage(std::string_view) { return Error{"not implemented"}; }

}  // namespace json
