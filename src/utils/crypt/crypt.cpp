/*
 * Hashes bytes with MD5 through the EVP interface and spells the digest as lower-case hex, high
 * nibble first, so byte 0xa3 becomes "a3"; a digest failure returns an empty string.
 */
#include "utils/crypt/crypt.h"

#include <openssl/evp.h>

#include <array>

namespace revozad::crypt {

std::string MD5String(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace revozad::crypt
