// Name folding of the walks: exclusion patterns are tested against a form of
// the name that ignores accents and letter case. (Names themselves are kept
// as listed: on a file system that does not normalise, another Unicode form
// of a name names no file.)
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::singleclient {

// The exclusion form of a name: decomposed (form D), nonspacing marks
// removed, full lower-case mapping without language rules, composed again
// (form C); "Ébano.TXT" gives "ebano.txt". Fails on text that is not valid
// UTF-8 or that the Unicode library refuses.
Result<std::string> DeTilder(std::string_view name);

}  // namespace revozad::singleclient
