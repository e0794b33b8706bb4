/*
 * Checks a typed password against a bcrypt hash by hashing the password again with the stored hash
 * as the crypt setting, then comparing the result with the stored hash byte by byte.
 */
#include "deamons/gincrest/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

namespace revozad::gincrest {

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // The library reads C strings: a NUL would cut the password short.
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string setting(hash);
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();  // large; kept off the stack
  const char* computed = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  // crypt_rn reports failure either as null or as a text starting with '*'; both count as no
  // match.
  if (computed == nullptr || computed[0] == '*') return false;
  const std::size_t n = std::strlen(computed);
  if (n != setting.size()) return false;
  // Differences are OR-ed together over all n bytes instead of returning at the first mismatch, so
  // the loop always runs the full length.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(computed[i] ^ setting[i]);
  }
  return diff == 0;
}

}  // namespace revozad::gincrest
