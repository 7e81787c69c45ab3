// Inputs the reader's tests share with the tests of readers built on the scanner (the channel's
// record): syntax error cases, nesting, damaged texts, and the JSONTestSuite parsing files.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace json::inputs {

struct SyntaxCase {
  std::string name;
  std::string text;
  std::string error;  // "ok" when accepted
};

// Texts with the error the scanner gives for each, or "ok".
const std::vector<SyntaxCase>& SyntaxCases();

// `levels` nested arrays ('[') or objects ('{', each member keyed "a") around a null.
std::string Nested(char open, int levels);

// Runs `fn` on a thread with a 512 KiB stack.
void RunOnSmallStack(std::function<void()> fn);

// Calls `check` on 9000 texts made by one to three random edits (a byte changed, inserted or
// erased, or the text cut) of a few seeds, each text in a heap block of exactly its size, so that
// a read past its end shows under the sanitizers. Stops when `check` returns false; returns how
// many texts were checked.
size_t ForEachDamagedInput(const std::function<bool(std::string_view text)>& check);

struct SuiteFile {
  std::string name;
  std::string bytes;
};

// The JSONTestSuite parsing files whose names start with `prefix` ("y_", "n_", "i_"), by name.
std::vector<SuiteFile> SuiteFiles(const std::string& prefix);

enum class Outcome { kAccepted, kTypeError, kSyntaxError };

// Our decision for each implementation-defined ("i_") file.
const std::map<std::string, Outcome>& IFileOutcomes();

// How a reader's result turned out: a failure whose text starts with `type_error_prefix` is a
// type error, any other failure a syntax error.
template <typename R>
Outcome OutcomeOf(const R& r, std::string_view type_error_prefix) {
  if (r) return Outcome::kAccepted;
  return r.error().text.rfind(type_error_prefix, 0) == 0 ? Outcome::kTypeError
                                                         : Outcome::kSyntaxError;
}

const char* NameOf(Outcome o);

}  // namespace json::inputs
