// The one error type of the agent. An empty Error means success; a failed one
// carries an immutable record (message, operating-system code, wrapped cause)
// shared between copies, so passing errors around is cheap.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace revozad {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A fixed text. Named error values are made once with this and then
  // recognised by identity with Is().
  static Error New(std::string message);

  // A formatted text. The first argument that is itself an Error becomes the
  // wrapped cause, so Is() and the code checks still see through the wrap:
  //   Error::Wrap("SRW:{}:{}", type, cause)
  template <typename... Args>
  static Error Wrap(fmt::format_string<Args...> format, Args&&... args) {
    std::shared_ptr<const Record> cause;
    (PickCause(cause, args), ...);
    return Error(std::make_shared<const Record>(
        Record{fmt::format(format, std::forward<Args>(args)...), {}, std::move(cause)}));
  }

  // Same as Wrap; reads better where no cause is involved.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(format, std::forward<Args>(args)...);
  }

  // An operating-system failure: "<what>: <system text>", keeping the code.
  static Error FromErrno(int errnum, std::string_view what);
  static Error FromCode(std::error_code code, std::string message);

  bool ok() const noexcept { return rec_ == nullptr; }
  // True when this is a failure, so `if (err) return err;` reads naturally.
  explicit operator bool() const noexcept { return rec_ != nullptr; }

  // The text; empty for success.
  const std::string& Message() const noexcept;
  // The text, or "<nil>" for success (what "%v" prints).
  std::string String() const;
  // The first operating-system code found down the wrap chain.
  std::error_code Code() const noexcept;
  // The wrapped error; success when there is none.
  Error Cause() const noexcept;

  // True when this error or one it wraps is `target` (same record).
  bool Is(const Error& target) const noexcept;
  bool IsNotExist() const noexcept;
  bool IsPermission() const noexcept;
  bool IsExist() const noexcept;

  // Identity: two errors are equal when they share one record (or both ok).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rec_ == b.rec_; }

 private:
  struct Record {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Record> cause;
  };

  explicit Error(std::shared_ptr<const Record> rec) noexcept : rec_(std::move(rec)) {}

  template <typename A>
  static void PickCause(std::shared_ptr<const Record>& cause, const A& arg) {
    if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
      if (!cause && arg.rec_) cause = arg.rec_;
    }
  }

  std::shared_ptr<const Record> rec_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.String(); }

inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace revozad

template <>
struct fmt::formatter<revozad::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const revozad::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.String(), ctx);
  }
};
