#pragma once

// Reading XML property lists (a bundle's Info.plist): dictionaries, arrays,
// strings, integers, reals and booleans. Data and date values are kept as text.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hal::plist {

struct Value;
using Dict = std::map<std::string, Value>;
using Array = std::vector<Value>;

struct Value {
  std::variant<std::string, long long, double, bool, std::shared_ptr<Array>, std::shared_ptr<Dict>>
      v;

  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Dict* dict() const {
    auto p = std::get_if<std::shared_ptr<Dict>>(&v);
    return p ? p->get() : nullptr;
  }
  const Array* array() const {
    auto p = std::get_if<std::shared_ptr<Array>>(&v);
    return p ? p->get() : nullptr;
  }
  // The entry of a dictionary value, or null.
  const Value* find(const std::string& key) const;
};

// The top-level value, or nullopt when the text is not a well-formed property list.
[[nodiscard]] std::optional<Value> parse(const std::string& xml);

} // namespace hal::plist
