/*
 * Folds a file name into the form that exclusion patterns are tested against. ASCII names take a
 * short path that only lowers A–Z. Any other name is first checked as UTF-8, then decomposed with
 * ICU's NFD, stripped of nonspacing marks, lower-cased with the root locale, and recomposed with
 * NFC. Local helpers convert between UTF-8 and ICU strings and turn an ICU error code into an
 * Error that names the failing step.
 */
#include "deamons/singleclient/names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace revozad::singleclient {
namespace {

// A single byte at or above 0x80 sends the whole name down the Unicode path.
bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// U8_NEXT advances i past one code point and sets c negative on an ill-formed sequence. Rejecting
// such names here means bad bytes are reported as an error instead of being replaced during
// conversion.
bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

icu::UnicodeString FromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string ToUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The step name tells NFD and NFC failures apart in the returned message.
Error ICUError(const char* step, UErrorCode code) {
  return Error::Format("{}: {}", step, u_errorName(code));
}

}  // namespace

Result<std::string> DeTilder(std::string_view name) {
  // For ASCII, NFD and NFC change nothing, there are no marks to drop, and lower-casing stays
  // within A–Z to a–z. This short path therefore gives the same result as the full one, without
  // calling ICU.
  if (IsASCII(name)) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!IsValidUTF8(name)) return Unexpected(Error::New("name is not valid UTF-8"));
  // One error code is threaded through every ICU call and checked after each of them, so the first
  // failure stops the fold.
  UErrorCode code = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(code);
  if (U_FAILURE(code)) return Unexpected(ICUError("NFD", code));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(code);
  if (U_FAILURE(code)) return Unexpected(ICUError("NFC", code));

  const icu::UnicodeString decomposed = nfd->normalize(FromUTF8(name), code);
  if (U_FAILURE(code)) return Unexpected(ICUError("NFD", code));
  icu::UnicodeString bare;
  // The loop steps by code point: char32At reads the whole code point at i, and U16_LENGTH
  // advances by 1 or 2 units so a surrogate pair is never split. "É" decomposes to "E" plus
  // U+0301; the mark is dropped and "E" is kept.
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  // The root locale applies the full lower-case mapping with no language-specific rules.
  bare.toLower(icu::Locale::getRoot());
  // The name is recomposed so the result is in form C, whatever combining characters survive the
  // strip.
  const icu::UnicodeString composed = nfc->normalize(bare, code);
  if (U_FAILURE(code)) return Unexpected(ICUError("NFC", code));
  return ToUTF8(composed);
}

}  // namespace revozad::singleclient
