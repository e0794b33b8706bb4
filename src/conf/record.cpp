/*
 * Writes and reads the two-item CBOR records. Encode builds the descriptor from the field list and
 * emits it together with the value map. Decode parses through a depth-bounded builder, then checks
 * the top-level shape, the type name and the field declarations, and that each value key is
 * declared. Kinds are returned alongside the values rather than compared with them here. Every
 * library exception is caught and returned as an error.
 */
#include "conf/record.h"

#include <cstddef>
#include <exception>
#include <utility>

namespace revozad::conf::record {
namespace {

using nlohmann::json;

// The record shape needs four levels; unknown fields of later versions get
// some room. The limit keeps a corrupt file from exhausting the stack of the
// recursive CBOR reader.
constexpr std::size_t kMaxDepth = 32;

// Builds the document like the library's own DOM builder but refuses nesting
// beyond kMaxDepth and keeps the first syntax error's text.
class BoundedDomBuilder {
 public:
  // The false argument turns off exceptions in the wrapped DOM parser, so failures arrive as false
  // returns and through parse_error.
  explicit BoundedDomBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  // Each object or array counts as one level: 32 nested containers parse, and the 33rd fails
  // before it is built.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "record nested too deeply";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

Result<json> ParseCBOR(std::string_view bytes) {
  json root;
  BoundedDomBuilder builder(root);
  // Strict mode requires the bytes to hold exactly one CBOR item, so trailing bytes fail just as
  // truncation does.
  bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::cbor,
                            /*strict=*/true);
  if (!ok) {
    // An empty builder message means the failure left no text, so it is reported as malformed
    // CBOR.
    return Unexpected(Error::Format("not a record: {}", builder.error().empty()
                                                            ? std::string("malformed CBOR")
                                                            : builder.error()));
  }
  return root;
}

}  // namespace

Result<std::string> Encode(std::string_view type, const std::vector<FieldDecl>& fields,
                           const nlohmann::ordered_json& values) {
  try {
    nlohmann::ordered_json decls = nlohmann::ordered_json::array();
    // Each declaration becomes a two-string array such as ["size","int64"], the form Decode checks
    // for.
    for (const FieldDecl& f : fields) decls.push_back({f.name, f.kind});
    // ordered_json keeps "type" before "fields" in the written descriptor.
    nlohmann::ordered_json descriptor = nlohmann::ordered_json::object();
    descriptor["type"] = type;
    descriptor["fields"] = std::move(decls);
    std::string out;
    nlohmann::ordered_json::to_cbor(nlohmann::ordered_json::array({descriptor, values}), out);
    return out;
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("encoding {} record: {}", type, ex.what()));
  }
}

Result<Decoded> Decode(std::string_view bytes, std::string_view type) {
  try {
    Result<json> parsed = ParseCBOR(bytes);
    if (!parsed) return Unexpected(parsed.error());
    json& top = *parsed;
    // Anything but [object, object] is refused before any field is read.
    if (!top.is_array() || top.size() != 2 || !top[0].is_object() || !top[1].is_object()) {
      return Unexpected(Error::New("record is not a descriptor and a value map"));
    }
    const json& descriptor = top[0];
    auto found_type = descriptor.find("type");
    if (found_type == descriptor.end() || !found_type->is_string()) {
      return Unexpected(Error::New("record descriptor has no type"));
    }
    if (found_type->get_ref<const std::string&>() != type) {
      return Unexpected(Error::Format("record of type \"{}\" where \"{}\" is expected",
                                      found_type->get_ref<const std::string&>(), type));
    }
    auto fields = descriptor.find("fields");
    if (fields == descriptor.end() || !fields->is_array()) {
      return Unexpected(Error::New("record descriptor has no field list"));
    }
    Decoded out;
    for (const json& decl : *fields) {
      if (!decl.is_array() || decl.size() != 2 || !decl[0].is_string() || !decl[1].is_string()) {
        return Unexpected(Error::New("record descriptor has a malformed field"));
      }
      const auto& name = decl[0].get_ref<const std::string&>();
      // emplace reports false for a repeated name, so [["a","string"],["a","bool"]] is an error
      // rather than a silent overwrite.
      if (!out.kinds.emplace(name, decl[1].get<std::string>()).second) {
        return Unexpected(Error::Format("record field {} declared twice", name));
      }
    }
    // A value for a field the descriptor does not declare is an error; a declared field without a
    // value is fine, since zero values are left out.
    for (const auto& [name, value] : top[1].items()) {
      if (!out.kinds.contains(name)) {
        return Unexpected(Error::Format("record holds a value for undeclared field {}", name));
      }
    }
    // Moving the map out of the parsed array avoids a copy; top is not used afterwards.
    out.values = std::move(top[1]);
    return out;
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("not a record: {}", ex.what()));
  }
}

}  // namespace revozad::conf::record
