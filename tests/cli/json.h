// A strict little JSON reader for checking quillon --json: one value per
// line, nothing after it, in UTF-8; strings come out in UTF-8.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon::test {

struct Json {
  using Object = std::map<std::string, Json>;
  using Array = std::vector<Json>;
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Object>, std::shared_ptr<Array>> value;

  bool isObject() const { return std::holds_alternative<std::shared_ptr<Object>>(value); }
  bool isString() const { return std::holds_alternative<std::string>(value); }
  bool isNumber() const { return std::holds_alternative<double>(value); }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  bool isBool() const { return std::holds_alternative<bool>(value); }
  bool boolean() const { return std::get<bool>(value); }
  const Object& object() const { return *std::get<std::shared_ptr<Object>>(value); }
  const std::string& string() const { return std::get<std::string>(value); }
  double number() const { return std::get<double>(value); }
};

// Nothing when text is not exactly one JSON value.
std::optional<Json> parseJson(const std::string& text);

}  // namespace quillon::test
