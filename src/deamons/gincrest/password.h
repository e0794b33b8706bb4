// The selection protection password: the configuration carries its bcrypt
// hash, and the greylist endpoints check the password the user typed.
#pragma once

#include <string_view>

namespace revozad::gincrest {

// True when `password` matches the bcrypt `hash` ("$2a$", "$2b$" or "$2y$").
// Any other hash, a malformed one, or a password holding a NUL byte does not
// match. The comparison takes the same time wherever the texts differ.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace revozad::gincrest
