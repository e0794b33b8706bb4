// The selection tree (greylist) as the endpoints receive and show it: its
// JSON form, a nested object per node with "name", "next" (the next
// sibling), "subtree" (the first child) and "scanfolder", keys matched
// without regard to letter case; and its text form for the log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "errors/errors.h"

namespace revozad::gincrest {

// Checks that `tree` is null or a node whose "name" is text, "scanfolder"
// a boolean and "next" and "subtree" nodes or null (absent keys read as
// empty; unknown keys are ignored).
Error CheckGreylistJSON(const nlohmann::json& tree);

// One line per node, depth first, a node before its children and those
// before its next sibling: as many tabs as the depth, the name and
// " (true)" or " (false)". Empty text for null. `tree` must pass the check.
std::string GreylistText(const nlohmann::json& tree);

}  // namespace revozad::gincrest
