#include "protocol/messages.h"

#include <fmt/ranges.h>
#include <google/protobuf/descriptor.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace revozad::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string EnumName(const EnumDescriptor* type, int value) {
  if (const auto* v = type->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

// The enumerations are known by their flat generated names.
template <typename E>
Error EnumFromJSON(std::string_view data, const EnumDescriptor* type, std::string_view name,
                   E* out) {
  auto json = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (json.is_string()) {
    const auto text = json.get<std::string>();
    const auto* v = type->FindValueByName(text);
    if (v == nullptr) return Error::Format("unknown value \"{}\" for enumeration {}", text, name);
    *out = static_cast<E>(v->number());
    return {};
  }
  if (json.is_number_integer()) {
    // A bare number keeps its value, named or not, as long as it fits.
    if (json.is_number_unsigned()) {
      auto u = json.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        *out = static_cast<E>(static_cast<int>(u));
        return {};
      }
    } else {
      auto i = json.get<std::int64_t>();
      if (i >= std::numeric_limits<std::int32_t>::min() &&
          i <= std::numeric_limits<std::int32_t>::max()) {
        *out = static_cast<E>(static_cast<int>(i));
        return {};
      }
    }
  }
  return Error::Format("cannot read \"{}\" as enumeration {}", data, name);
}

// Fields whose text must never reach a log line.
bool IsSecret(const Descriptor* type, const FieldDescriptor* field) {
  const std::string& t = type->full_name();
  const std::string& f = field->name();
  return (t == "Request" && f == "authToken") || (t == "Request.LoginRequest" && f == "password") ||
         (t == "Response" && (f == "keystring" || f == "configuration"));
}

std::string BytesSummary(const std::string& value) {
  return fmt::format("[{} bytes]", value.size());
}

// Replaces secrets and bytes payloads in a copy that is only printed.
void Scrub(Message* m) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const bool isBytes = f->type() == FieldDescriptor::TYPE_BYTES;
    const bool isMessage = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(*m, f); ++j) {
        if (isMessage) {
          Scrub(r->MutableRepeatedMessage(m, f, j));
        } else if (isBytes) {
          r->SetRepeatedString(m, f, j, BytesSummary(r->GetRepeatedString(*m, f, j)));
        } else if (IsSecret(d, f)) {
          r->SetRepeatedString(m, f, j, "[redacted]");
        }
      }
      continue;
    }
    if (!r->HasField(*m, f)) continue;
    if (isMessage) {
      Scrub(r->MutableMessage(m, f));
    } else if (isBytes) {
      r->SetString(m, f, BytesSummary(r->GetString(*m, f)));
    } else if (IsSecret(d, f)) {
      r->SetString(m, f, "[redacted]");
    }
  }
}

Error MissingFields(const Message& message) {
  std::vector<std::string> missing;
  message.FindInitializationErrors(&missing);
  for (auto& path : missing) path = message.GetDescriptor()->full_name() + "." + path;
  return Error::Format("proto: required field not set: {}", fmt::join(missing, ", "));
}

}  // namespace

std::string String(Request_RequestType value) {
  return EnumName(Request_RequestType_descriptor(), value);
}
std::string String(Response_ResponseType value) {
  return EnumName(Response_ResponseType_descriptor(), value);
}
std::string String(Response_SendLogsType value) {
  return EnumName(Response_SendLogsType_descriptor(), value);
}

Error UnmarshalJSON(std::string_view data, Request_RequestType* value) {
  return EnumFromJSON(data, Request_RequestType_descriptor(), "Request_RequestType", value);
}
Error UnmarshalJSON(std::string_view data, Response_ResponseType* value) {
  return EnumFromJSON(data, Response_ResponseType_descriptor(), "Response_ResponseType", value);
}
Error UnmarshalJSON(std::string_view data, Response_SendLogsType* value) {
  return EnumFromJSON(data, Response_SendLogsType_descriptor(), "Response_SendLogsType", value);
}

std::string String(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Scrub(copy.get());
  return copy->ShortDebugString();
}

Result<std::string> Marshal(const Message& message) {
  // The library checks required fields only in debug builds.
  if (!message.IsInitialized()) return Unexpected(MissingFields(message));
  std::string out;
  if (!message.SerializePartialToString(&out)) {
    return Unexpected(
        Error::Format("proto: cannot encode {}: too large", message.GetDescriptor()->full_name()));
  }
  return out;
}

Error Unmarshal(std::string_view data, Message* message) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    message->Clear();
    return Error::Format("proto: cannot parse invalid wire-format data for {}",
                         message->GetDescriptor()->full_name());
  }
  if (!message->IsInitialized()) {
    Error err = MissingFields(*message);
    message->Clear();
    return err;
  }
  return {};
}

}  // namespace revozad::protocol
