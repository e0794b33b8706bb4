/*
 * An Error holds a shared pointer to an immutable record made of a message, an error code and a
 * cause, and a null pointer means no error. Code returns the first set code found down the cause
 * chain. Is compares record addresses along that chain, so copies of one Error match each other,
 * but two New calls with the same message never do.
 */
#include "errors/errors.h"

#include <cstring>

namespace revozad {

namespace {
// Lets Message return a reference even when there is no error.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Record>(Record{std::move(message), {}, nullptr}));
}

Error Error::FromErrno(int errnum, std::string_view what) {
  std::error_code code(errnum, std::generic_category());
  return FromCode(code, fmt::format("{}: {}", what, code.message()));
}

Error Error::FromCode(std::error_code code, std::string message) {
  return Error(std::make_shared<const Record>(Record{std::move(message), code, nullptr}));
}

const std::string& Error::Message() const noexcept { return rec_ ? rec_->message : kEmpty; }

std::string Error::String() const { return rec_ ? rec_->message : std::string("<nil>"); }

std::error_code Error::Code() const noexcept {
  for (const Record* r = rec_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code) return r->code;
  }
  return {};
}

Error Error::Cause() const noexcept { return rec_ ? Error(rec_->cause) : Error(); }

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.rec_) return !rec_;
  for (const Record* r = rec_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  return false;
}

bool Error::IsNotExist() const noexcept {
  auto c = Code();
  return c == std::errc::no_such_file_or_directory;
}

bool Error::IsPermission() const noexcept {
  auto c = Code();
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

bool Error::IsExist() const noexcept { return Code() == std::errc::file_exists; }

}  // namespace revozad
