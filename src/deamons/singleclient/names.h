// Name normalisation of the walks: every listed name is compared, stored and
// joined in Unicode normalisation form C, and exclusion patterns are tested
// against a folded form that ignores accents and letter case.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::singleclient {

// `name` in normalisation form C. A name that is not valid UTF-8 comes back
// unchanged: it still has to name the entry on disk.
std::string NormalizeNFC(std::string_view name);

// The exclusion form of a name: decomposed (form D), nonspacing marks
// removed, full lower-case mapping without language rules, composed again
// (form C); "Ébano.TXT" gives "ebano.txt". Fails on text that is not valid
// UTF-8 or that the Unicode library refuses.
Result<std::string> DeTilder(std::string_view name);

}  // namespace revozad::singleclient
