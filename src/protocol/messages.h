// Helpers around the generated message types: names of enumeration values,
// the one-line text form for logs, and encoding that enforces required fields.
//
// The generated types live in the global namespace (the schema declares no
// package): Request, Response, Repository, Block, FileVersion,
// Request_LoginRequest and the enumerations Request_RequestType,
// Response_ResponseType and Response_SendLogsType. Their accessors return the
// type's default for an absent field.
#pragma once

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "protocol/protocol.pb.h"

namespace revozad::protocol {

// The value's name, or its decimal number when it has none.
std::string String(Request_RequestType value);
std::string String(Response_ResponseType value);
std::string String(Response_SendLogsType value);

// Reads an enumeration value from JSON: a name in quotes or a bare integer.
Error UnmarshalJSON(std::string_view data, Request_RequestType* value);
Error UnmarshalJSON(std::string_view data, Response_ResponseType* value);
Error UnmarshalJSON(std::string_view data, Response_SendLogsType* value);

// The message in the text format on one line, for log texts only. Secrets
// never appear: authToken, the login password, keystring and configuration
// (which holds the token) print as "[redacted]", and bytes fields (block
// content, tunnelled HTTP) print as their length.
std::string String(const google::protobuf::Message& message);

// Encodes a message; one whose required fields are not all set is refused.
Result<std::string> Marshal(const google::protobuf::Message& message);

// Decodes `data` into `message`; data that is not a valid encoding, or that
// lacks a required field, is refused and leaves `message` cleared. Unknown
// fields are kept with the message.
Error Unmarshal(std::string_view data, google::protobuf::Message* message);

}  // namespace revozad::protocol

// "{}" of an enumeration value prints its name, as String does.
template <>
struct fmt::formatter<Request_RequestType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(Request_RequestType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(revozad::protocol::String(v), ctx);
  }
};

template <>
struct fmt::formatter<Response_ResponseType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(Response_ResponseType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(revozad::protocol::String(v), ctx);
  }
};

template <>
struct fmt::formatter<Response_SendLogsType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(Response_SendLogsType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(revozad::protocol::String(v), ctx);
  }
};
