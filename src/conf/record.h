// The self-describing binary record files. A file holds one CBOR array of two
// items: a descriptor {"type": <type name>, "fields": [[<field name>, <kind>],
// ...]} and a map from field name to value that leaves zero values out. A
// reader matches fields by name, so fields added or dropped between versions
// of the agent are tolerated; only a known field whose kind changed is fatal.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace revozad::conf::record {

// Kind names written into descriptors.
inline constexpr std::string_view kKindString = "string";
inline constexpr std::string_view kKindBool = "bool";
inline constexpr std::string_view kKindInt64 = "int64";
inline constexpr std::string_view kKindStringList = "[]string";

struct FieldDecl {
  std::string name;
  std::string kind;
};

// Encodes one record. `values` is a map that already leaves zero values out.
Result<std::string> Encode(std::string_view type, const std::vector<FieldDecl>& fields,
                           const nlohmann::ordered_json& values);

struct Decoded {
  // Declared kind of every field named by the descriptor.
  std::map<std::string, std::string, std::less<>> kinds;
  // A map whose every key is a declared field.
  nlohmann::json values;
};

// Decodes one record of type `type`. The input must be exactly one
// well-formed CBOR item of the shape above; trailing bytes, truncation,
// another type and nesting beyond a fixed depth are errors.
Result<Decoded> Decode(std::string_view bytes, std::string_view type);

}  // namespace revozad::conf::record
