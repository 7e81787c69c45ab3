// DecodeMessage reads the record in the one pass that checks the syntax; EncodeMessage writes it
// with the JSON writers' building blocks.
#include "internal/messaging/record.h"

#include <variant>

#include "internal/json/number.h"
#include "internal/json/reader.h"
#include "internal/json/scanner.h"
#include "internal/json/sink.h"

namespace messaging {
namespace {

using json::Type;

enum class Field { kNone, kId, kCmd, kConfig, kPort, kStatus, kError, kData };

struct FieldKey {
  std::string_view key;
  Field field;
};

constexpr FieldKey kFieldKeys[] = {
    {"id", Field::kId},     {"cmd", Field::kCmd},       {"config", Field::kConfig},
    {"port", Field::kPort}, {"status", Field::kStatus}, {"error", Field::kError},
    {"data", Field::kData},
};

// The field a decoded key selects under simple case folding: ASCII letters in either case, and
// the two non-ASCII characters that fold to an ASCII letter, U+017F (long s) and U+212A (Kelvin).
Field Select(std::string_view key) {
  char folded[8];
  size_t n = 0;
  for (size_t i = 0; i < key.size(); ++n) {
    if (n == sizeof folded) return Field::kNone;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      c = 's';
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      c = 'k';
      i += 2;
    }
    folded[n] = c;
    ++i;
  }
  for (const FieldKey& f : kFieldKeys) {
    if (f.key == std::string_view(folded, n)) return f.field;
  }
  return Field::kNone;
}

std::string_view KeyOf(Field f) {
  for (const FieldKey& k : kFieldKeys) {
    if (k.field == f) return k.key;
  }
  return "";
}

std::string_view KindOf(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kFalse:
    case Type::kTrue:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "";
}

// Fills a Message from the scanner's values. Depth 0 is the body itself, depth 1 the values of
// its members, which fill the selected field; deeper values only matter inside "data", where
// every number must fit a double. The first type error is kept; a syntax error anywhere in the
// body still comes before it.
class RecordBuilder {
 public:
  std::string* StringOut(bool key) {
    if (depth_ != 1) return nullptr;
    if (key) {
      key_.clear();
      return &key_;
    }
    std::string* out = StringField();
    if (out != nullptr) out->clear();
    return out;
  }
  void Key(size_t) {
    if (depth_ == 1) field_ = Select(key_);
  }
  void String(const char* b, const char* e, size_t) { Value(Type::kString, b, e); }
  void Number(const char* b, const char* e, bool integer) {
    if (depth_ <= 1) {
      Value(Type::kNumber, b, e, integer);
    } else if (field_ == Field::kData) {
      CheckDataNumber(b, e, integer);
    }
  }
  void Literal(Type t, const char* b, const char* e) { Value(t, b, e); }
  void Open(Type t, const char* b) {
    if (depth_ == 0 && t == Type::kObject) {
      in_object_ = true;
    } else if (depth_ <= 1) {
      Value(t, b, nullptr);
      value_start_ = b;
    }
    ++depth_;
  }
  void Close(const char* e) {
    if (--depth_ != 1 || !in_object_) return;
    if (field_ == Field::kConfig) msg_.Config.assign(value_start_, e);
    if (field_ == Field::kData) msg_.Data = RawJson{std::string(value_start_, e)};
  }

  Result<Message> Finish() {
    if (failed_) return error_;
    return std::move(msg_);
  }

 private:
  std::string* StringField() {
    switch (field_) {
      case Field::kId:
        return &msg_.Id;
      case Field::kCmd:
        return &msg_.Cmd;
      case Field::kStatus:
        return &msg_.Status;
      case Field::kError:
        return &msg_.Error;
      default:
        return nullptr;
    }
  }

  // A value at depth 0 or 1 (for a container, at its opening bracket; `e` is then null).
  void Value(Type t, const char* b, const char* e, bool integer = false) {
    if (depth_ == 0) {
      if (t != Type::kNull) Fail("cannot unmarshal " + std::string(KindOf(t)) + " into message");
      return;
    }
    if (depth_ != 1 || !in_object_) return;
    switch (field_) {
      case Field::kNone:
        break;
      case Field::kConfig:
        if (e != nullptr) msg_.Config.assign(b, e);
        break;
      case Field::kData:
        DataValue(t, b, e, integer);
        break;
      case Field::kPort:
        PortValue(t, b, e, integer);
        break;
      default:  // the string fields, decoded already by StringOut
        if (t != Type::kString && t != Type::kNull) MismatchedKind(t, "string");
    }
  }

  void DataValue(Type t, const char* b, const char* e, bool integer) {
    if (t == Type::kNull) {
      msg_.Data = std::monostate{};
    } else if (e != nullptr) {
      if (t == Type::kNumber) CheckDataNumber(b, e, integer);
      msg_.Data = RawJson{std::string(b, e)};
    }
  }

  void PortValue(Type t, const char* b, const char* e, bool integer) {
    if (t == Type::kNull) return;
    if (t != Type::kNumber) return MismatchedKind(t, "int64");
    if (!integer || !json::ToInt64(b, e, &msg_.Port)) {
      Fail("cannot unmarshal number " + json::NumberText(b, e) + " into field port of type int64");
    }
  }

  void CheckDataNumber(const char* b, const char* e, bool integer) {
    if (json::FitsDouble(b, e, integer)) return;
    Fail("cannot unmarshal number " + json::NumberText(b, e) + " into field data of type float64");
  }

  void MismatchedKind(Type t, std::string_view type) {
    std::string text = "cannot unmarshal ";
    text.append(KindOf(t)).append(" into field ").append(KeyOf(field_));
    text.append(" of type ").append(type);
    Fail(std::move(text));
  }

  void Fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    error_ = Error{std::move(text)};
  }

  Message msg_;
  int depth_ = 0;
  bool in_object_ = false;      // the body is an object, so its members fill fields
  Field field_ = Field::kNone;  // selected by the key of the member being read
  std::string key_;
  const char* value_start_ = nullptr;  // the member value being read, when it is a container
  bool failed_ = false;
  Error error_;
};

}  // namespace

Result<Message> DecodeMessage(std::string_view body) {
  RecordBuilder builder;
  if (Result<void> r = json::Scanner<RecordBuilder>(body, builder).Scan(); !r) {
    return Error{r.error().text};
  }
  return builder.Finish();
}

Result<std::string> EncodeMessage(const Message& msg) {
  const auto* raw = std::get_if<RawJson>(&msg.Data);
  if (!msg.Config.empty()) {
    if (Result<void> valid = json::Validate(msg.Config); !valid) {
      return Error{valid.error().text};
    }
  }
  if (raw) {
    if (Result<void> valid = json::Validate(raw->bytes); !valid) {
      return Error{valid.error().text};
    }
  }
  const auto* text = std::get_if<std::string>(&msg.Data);
  std::string out;
  {
    // Enough for the keys, the punctuation and two integers when nothing needs escaping.
    json::Sink sink(out, 96 + msg.Id.size() + msg.Cmd.size() + msg.Config.size() +
                             msg.Status.size() + msg.Error.size() + (text ? text->size() : 0) +
                             (raw ? raw->bytes.size() : 0));
    sink.Put('{');
    if (!msg.Id.empty()) {
      sink.Put("\"id\":");
      json::PutString(sink, msg.Id);
      sink.Put(',');
    }
    sink.Put("\"cmd\":");
    json::PutString(sink, msg.Cmd);
    if (!msg.Config.empty()) {
      sink.Put(",\"config\":");
      json::PutCompact(sink, msg.Config);
    }
    if (msg.Port != 0) {
      sink.Put(",\"port\":");
      json::PutInt(sink, msg.Port);
    }
    if (!msg.Status.empty()) {
      sink.Put(",\"status\":");
      json::PutString(sink, msg.Status);
    }
    if (!msg.Error.empty()) {
      sink.Put(",\"error\":");
      json::PutString(sink, msg.Error);
    }
    if (!std::holds_alternative<std::monostate>(msg.Data)) {
      sink.Put(",\"data\":");
      if (text) {
        json::PutString(sink, *text);
      } else if (raw) {
        json::PutCompact(sink, raw->bytes);
      } else {
        json::PutInt(sink, std::get<int64_t>(msg.Data));
      }
    }
    sink.Put('}');
  }
  return out;
}

}  // namespace messaging
