// Digest helpers shared by the agent's packages.
#pragma once

#include <string>
#include <string_view>

namespace revozad::crypt {

// The MD5 digest of the bytes of `text` as 32 lower-case hexadecimal digits.
// Used as a change fingerprint, never for security. Returns an empty text
// only if the crypto library cannot provide MD5 at all (a broken install).
std::string MD5String(std::string_view text);

}  // namespace revozad::crypt
