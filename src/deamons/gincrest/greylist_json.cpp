/*
 * Checks and prints the greylist JSON tree, in which each node object links to its next sibling
 * and its first child. Both functions walk the tree with their own stack of node pointers, and
 * both read keys through `member`. CheckGreylistJSON returns the Error for the first bad node it
 * pops. GreylistText relies on that check having passed: it reads values with get<>, and it skips
 * non-object nodes without reporting them.
 */
#include "deamons/gincrest/greylist_json.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace revozad::gincrest {
namespace {

// Both bytes are cast to unsigned char before tolower, which keeps bytes above 127 out of
// tolower's negative-argument range; strings of different length never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member for `key`: an exact match first, else one differing in case.
const nlohmann::json* member(const nlohmann::json& node, std::string_view key) {
  // An exact key wins, so when both "name" and "Name" exist the exact one is used.
  if (auto it = node.find(key); it != node.end()) return &*it;
  // The fallback is a linear scan in key order. nlohmann::json keeps keys sorted, so "NAME" is
  // found before "Name".
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (equalsIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

// An absent member and a JSON null are treated alike, so any optional key may be written as null.
bool isNull(const nlohmann::json* v) { return v == nullptr || v->is_null(); }

}  // namespace

Error CheckGreylistJSON(const nlohmann::json& tree) {
  // Sibling lists can be long: walk with a stack of our own, not recursion.
  std::vector<const nlohmann::json*> pending{&tree};
  while (!pending.empty()) {
    const nlohmann::json* node = pending.back();
    pending.pop_back();
    // A null root or link is an empty tree and is accepted.
    if (node->is_null()) continue;
    if (!node->is_object()) {
      // For example, a root of [] gives "cannot use a JSON array as a greylist node".
      return Error::Format("cannot use a JSON {} as a greylist node", node->type_name());
    }
    const nlohmann::json* name = member(*node, "name");
    if (!isNull(name) && !name->is_string()) return Error::New("greylist \"name\" must be a text");
    const nlohmann::json* scan = member(*node, "scanfolder");
    if (!isNull(scan) && !scan->is_boolean()) {
      return Error::New("greylist \"scanfolder\" must be true or false");
    }
    // Only these two links are followed; values under other keys are never checked.
    for (const char* link : {"next", "subtree"}) {
      if (const nlohmann::json* child = member(*node, link); !isNull(child)) {
        pending.push_back(child);
      }
    }
  }
  return {};
}

std::string GreylistText(const nlohmann::json& tree) {
  std::string out;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&tree, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // A null root yields empty text.
    if (node == nullptr || !node->is_object()) continue;
    const nlohmann::json* name = member(*node, "name");
    const nlohmann::json* scan = member(*node, "scanfolder");
    out.append(depth, '\t');
    if (!isNull(name)) out += name->get<std::string>();
    // A missing or null scanfolder prints " (false)".
    out += !isNull(scan) && scan->get<bool>() ? " (true)\n" : " (false)\n";
    // The sibling comes after the whole subtree: push it first.
    if (const nlohmann::json* next = member(*node, "next"); !isNull(next)) {
      pending.emplace_back(next, depth);
    }
    if (const nlohmann::json* sub = member(*node, "subtree"); !isNull(sub)) {
      // Example: root A with subtree B and next C. Popping A pushes C at depth 0, then B at depth
      // 1, so B pops next and the text is "A ...\n\tB ...\nC ...\n".
      pending.emplace_back(sub, depth + 1);
    }
  }
  return out;
}

}  // namespace revozad::gincrest
