/*
 * Converts selection trees to and from JSON and text without recursing along sibling or child
 * links. AppendJSON and String use explicit work stacks, the destructor and Clone drain work
 * lists, and FromJSON builds nodes directly from parse events through TreeBuilder. The report form
 * wraps the tree with a repository id, a size and an RFC 3339 time. Cursor pairs a folder's sorted
 * listing with the node's sorted children in one forward pass, so both must be in ascending byte
 * order.
 */
#include "data/greylist/greylist.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

namespace revozad::greylist {
namespace {

// JSON string literal; invalid UTF-8 becomes U+FFFD instead of failing.
std::string Quote(const std::string& text) {
  // Output is compact (indent -1) and not ASCII-escaped, so "café" stays as UTF-8 bytes; only
  // invalid bytes are replaced.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only key is lower-cased, so want must already be lower-case: "ScanFolder" and "SCANFOLDER" both
// match "scanfolder".
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// Writes the JSON form with an explicit stack: a long sibling list nests as
// deeply as it is long.
void AppendJSON(const GreyList* tree, std::string& out) {
  // Each popped node writes its head and pushes its remaining parts. A sibling's own parts land
  // above ",subtree", so the sibling's whole text is written before this node's subtree begins.
  std::vector<std::variant<const GreyList*, std::string>> work;
  work.emplace_back(tree);
  while (!work.empty()) {
    auto item = std::move(work.back());
    work.pop_back();
    if (auto* text = std::get_if<std::string>(&item)) {
      out += *text;
      continue;
    }
    const GreyList* node = std::get<const GreyList*>(item);
    if (node == nullptr) {
      out += "null";
      continue;
    }
    out += "{\"name\":";
    out += Quote(node->Name);
    out += ",\"next\":";
    // Pushed in reverse: sibling, then ",subtree", child, closing.
    work.emplace_back(std::string(",\"scanfolder\":") + (node->ScanFolder ? "true}" : "false}"));
    work.emplace_back(node->SubTreesRoot.get());
    work.emplace_back(std::string(",\"subtree\":"));
    work.emplace_back(node->Next.get());
  }
}

// Builds the tree straight from parse events: a document object would copy
// and destroy a long sibling list recursively, once per level of nesting.
struct TreeBuilder : nlohmann::json_sax<nlohmann::json> {
  enum class Key { kNone, kName, kNext, kSubtree, kScanFolder, kOther };

  std::unique_ptr<GreyList> root;
  std::vector<GreyList*> open;  // objects being read, innermost last
  bool started = false;         // the top-level value has begun
  // Counts open containers inside a skipped value, so the matching end event knows whether it
  // closes a tree node.
  int skipping = 0;             // nesting inside a value of an unknown key
  // Holds the key whose value comes next; it is reset after each node opens and after any
  // container closes.
  Key pendingKey = Key::kNone;
  std::string err;

  bool fail(std::string why) {
    err = std::move(why);
    return false;
  }
  // A plain value at the current place: true when it may be ignored.
  bool ignorable() const { return skipping > 0 || pendingKey == Key::kOther; }
  bool topLevel() {
    if (started) return false;
    started = true;
    return true;
  }

  bool null() override {
    // A null for name or scanfolder, or for an unknown key, falls through and changes nothing.
    if (skipping > 0 || topLevel()) return true;  // the literal null: no tree
    if (pendingKey == Key::kNext) open.back()->Next.reset();
    if (pendingKey == Key::kSubtree) open.back()->SubTreesRoot.reset();
    return true;  // text and flag keep their zero value
  }
  bool boolean(bool val) override {
    if (ignorable()) return true;
    if (topLevel() || pendingKey != Key::kScanFolder) return fail("unexpected true or false");
    open.back()->ScanFolder = val;
    return true;
  }
  bool number_integer(number_integer_t) override { return plain("unexpected number"); }
  bool number_unsigned(number_unsigned_t) override { return plain("unexpected number"); }
  bool number_float(number_float_t, const string_t&) override { return plain("unexpected number"); }
  bool binary(binary_t&) override { return plain("unexpected binary value"); }
  bool string(string_t& val) override {
    if (ignorable()) return true;
    if (topLevel() || pendingKey != Key::kName) return fail("unexpected text");
    open.back()->Name = std::move(val);
    return true;
  }
  // Numbers and binary values are never part of a node, so they fail unless ignorable; topLevel
  // first marks a lone top-level number as started.
  bool plain(const char* why) {
    if (ignorable()) return true;
    topLevel();
    return fail(why);
  }
  bool start_object(std::size_t) override {
    if (skipping > 0) {
      ++skipping;
      return true;
    }
    // An object is accepted only at the top, under "next" or under "subtree", and one under an
    // unknown key is skipped whole; {"name":{}} fails as an unexpected object. A repeated "next"
    // or "subtree" key replaces the earlier node in its slot.
    std::unique_ptr<GreyList>* slot = nullptr;
    if (topLevel()) {
      slot = &root;
    } else if (pendingKey == Key::kNext) {
      slot = &open.back()->Next;
    } else if (pendingKey == Key::kSubtree) {
      slot = &open.back()->SubTreesRoot;
    } else if (pendingKey == Key::kOther) {
      skipping = 1;
      return true;
    } else {
      return fail("unexpected object");
    }
    *slot = std::make_unique<GreyList>();
    open.push_back(slot->get());
    pendingKey = Key::kNone;
    return true;
  }
  bool end_object() override {
    if (skipping > 0) {
      --skipping;
    } else {
      open.pop_back();
    }
    pendingKey = Key::kNone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping > 0) {
      ++skipping;
      return true;
    }
    // Lists are never part of a node: only a list under an unknown key is skipped, and a top-level
    // list fails.
    if (!topLevel() && pendingKey == Key::kOther) {
      skipping = 1;
      return true;
    }
    return fail("unexpected list");
  }
  bool end_array() override {
    // Only reached while skipping, since every other list start fails and stops the parse.
    --skipping;
    pendingKey = Key::kNone;
    return true;
  }
  bool key(string_t& val) override {
    if (skipping > 0) return true;
    pendingKey = KeyIs(val, "name")         ? Key::kName
                 : KeyIs(val, "next")       ? Key::kNext
                 : KeyIs(val, "subtree")    ? Key::kSubtree
                 : KeyIs(val, "scanfolder") ? Key::kScanFolder
                                            : Key::kOther;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }
};
}  // namespace

GreyList::~GreyList() {
  // Both links are moved out first, which keeps this node's members empty. The loop then drains
  // the descendants from a flat list, so a sibling chain of any length is freed without deep
  // recursion.
  std::vector<std::unique_ptr<GreyList>> rest;
  if (Next) rest.push_back(std::move(Next));
  if (SubTreesRoot) rest.push_back(std::move(SubTreesRoot));
  while (!rest.empty()) {
    std::unique_ptr<GreyList> node = std::move(rest.back());
    rest.pop_back();
    if (node->Next) rest.push_back(std::move(node->Next));
    if (node->SubTreesRoot) rest.push_back(std::move(node->SubTreesRoot));
  }  // each node goes without links, so its own destructor does no work
}

std::string GreyList::String() const {
  std::string out;
  // Next is pushed before the child, so the child pops first. For root "r" with ScanFolder set and
  // child "a", the text is "r (true)\n\ta (false)\n".
  std::vector<std::pair<const GreyList*, std::size_t>> work{{this, 0}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    out.append(depth, '\t');
    out += fmt::format("{} ({})\n", node->Name, node->ScanFolder);
    if (node->Next) work.emplace_back(node->Next.get(), depth);
    if (node->SubTreesRoot) work.emplace_back(node->SubTreesRoot.get(), depth + 1);
  }
  return out;
}

std::string String(const GreyList* tree) { return tree ? tree->String() : std::string(); }

std::unique_ptr<GreyList> GreyList::Clone() const {
  auto root = std::make_unique<GreyList>(Name, ScanFolder);
  std::vector<std::pair<const GreyList*, GreyList*>> work{{this, root.get()}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->Next) {
      to->Next = std::make_unique<GreyList>(from->Next->Name, from->Next->ScanFolder);
      work.emplace_back(from->Next.get(), to->Next.get());
    }
    if (from->SubTreesRoot) {
      to->SubTreesRoot =
          std::make_unique<GreyList>(from->SubTreesRoot->Name, from->SubTreesRoot->ScanFolder);
      work.emplace_back(from->SubTreesRoot.get(), to->SubTreesRoot.get());
    }
  }
  return root;
}

Result<std::string> ToJSON(const GreyList* tree) {
  try {
    std::string out;
    AppendJSON(tree, out);
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("json: {}", e.what()));
  }
}

Result<std::unique_ptr<GreyList>> FromJSON(std::string_view text) {
  TreeBuilder builder;
  try {
    // Every false return came through fail, so err holds the reason. The literal null leaves root
    // empty, and that is returned without error.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) return Unexpected(Error::Format("json: {}", builder.err));
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("json: {}", e.what()));
  }
  return std::move(builder.root);
}

Result<std::string> ToJSON(const RepositoryGreyList& report) {
  try {
    std::string out = "{\"repoid\":" + Quote(report.RepoId) + ",\"greylist\":";
    if (report.GreyList != nullptr) {
      AppendJSON(report.GreyList, out);
    } else {
      const GreyList empty;
      AppendJSON(&empty, out);
    }
    out += fmt::format(",\"size\":{},\"created\":", report.Size);
    if (!report.Created) {
      out += "\"0001-01-01T00:00:00Z\"";
    } else {
      const auto t = *report.Created;
      const auto secs = std::chrono::floor<std::chrono::seconds>(t);
      // The sub-second part in nanoseconds: 12:00:00.5 gives 500000000, which is written as
      // ".500000000" and trimmed to ".5"; a whole second gets no fraction.
      const auto nanos = (t - secs).count();
      std::string frac;
      if (nanos != 0) {
        frac = fmt::format(".{:09}", nanos);
        while (frac.back() == '0') frac.pop_back();
      }
      out += fmt::format("\"{:%Y-%m-%dT%H:%M:%S}{}Z\"", secs, frac);
    }
    out += "}";
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("json: {}", e.what()));
  }
}

bool Deselects(const GreyList* node) {
  // A node with children selects part of its folder and one with ScanFolder selects all of it, so
  // only the bare node deselects.
  return node != nullptr && !node->ScanFolder && node->SubTreesRoot == nullptr;
}

// at_ only moves forward, so with names in ascending order each child is passed once over the
// whole listing. An entry that sorts before the resting child gets that child as its candidate,
// and IsMatch then rejects it.
const GreyList* Cursor::Candidate(std::string_view name) {
  while (at_ != nullptr && std::string_view(at_->Name) < name) at_ = at_->Next.get();
  return at_;
}

}  // namespace revozad::greylist
