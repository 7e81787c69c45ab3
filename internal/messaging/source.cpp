#include "internal/messaging/source.h"

namespace messaging {
namespace {

constexpr char kEofTag = 0;
const Error kEndOfInput{"EOF", &kEofTag};

}  // namespace

const Error& EndOfInput() { return kEndOfInput; }

bool IsEndOfInput(const Error& err) { return err.sentinel == &kEofTag; }

}  // namespace messaging
