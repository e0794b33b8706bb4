/*
 * Tests a folder tree whose nodes carry a name and a scan flag and link to their first child
 * through SubTreesRoot and to their next sibling through Next. The tests cover the tab-indented
 * text form, JSON writing and reading, cloning and the repository report JSON. They also cover
 * Cursor, which walks a node's children in step with names asked in ascending order. Sample builds
 * the fixture that most tests start from.
 */
#include "data/greylist/greylist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace revozad::greylist {
namespace {

// root (true) -> a (false) -> a1 (true); then b (false)
std::unique_ptr<GreyList> Sample() {
  auto root = std::make_unique<GreyList>("C:/repo", true);
  root->SubTreesRoot = std::make_unique<GreyList>("a", false);
  root->SubTreesRoot->SubTreesRoot = std::make_unique<GreyList>("a1", true);
  // b hangs off a's Next, so it is a's sibling under the root rather than a's child; that is why
  // the text shows a and b at the same single tab.
  root->SubTreesRoot->Next = std::make_unique<GreyList>("b", false);
  return root;
}

TEST(GreyListText, DepthFirstWithTabs) {
  auto tree = Sample();
  // String walks depth first and writes one line per node, indented by one tab per level, as "name
  // (flag)". A null tree gives the empty string.
  EXPECT_EQ(tree->String(), "C:/repo (true)\n\ta (false)\n\t\ta1 (true)\n\tb (false)\n");
  EXPECT_EQ(String(nullptr), "");
}

TEST(GreyListJSON, WritesNestedObjectsWithNulls) {
  auto tree = Sample();
  // Keys are written in the order name, next, subtree, scanfolder. Empty links are written as
  // null, so the sibling b appears nested inside a's "next".
  EXPECT_EQ(*ToJSON(tree.get()),
            R"({"name":"C:/repo","next":null,"subtree":{"name":"a","next":{"name":"b",)"
            R"("next":null,"subtree":null,"scanfolder":false},"subtree":{"name":"a1",)"
            R"("next":null,"subtree":null,"scanfolder":true},"scanfolder":false},)"
            R"("scanfolder":true})");
  // The cast selects the pointer overload of ToJSON; a null tree is written as the JSON literal
  // null.
  EXPECT_EQ(*ToJSON(static_cast<const GreyList*>(nullptr)), "null");
}

TEST(GreyListJSON, RoundTripKeepsTheTree) {
  auto tree = Sample();
  auto back = FromJSON(*ToJSON(tree.get()));
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_NE(*back, nullptr);
  EXPECT_EQ((*back)->String(), tree->String());
  // Clone must copy every child and sibling link; the copy is checked through its text form.
  EXPECT_EQ((*back)->Clone()->String(), tree->String());
}

TEST(GreyListJSON, Reading) {
  struct Case {
    const char* json;
    bool ok;
    const char* text;  // String() of the result
  };
  // Keys match without regard to case ("NAME", "Subtree"), and unknown keys such as "extra" are
  // skipped. A missing or null field reads as empty or false. A top-level "null" yields a null
  // tree. A field of the wrong type, a non-object top level or cut-off text fails.
  const std::vector<Case> cases = {
      {"null", true, ""},
      {R"({"NAME":"r","ScanFolder":true,"extra":[1,2],"Subtree":{"name":"x"}})", true,
       "r (true)\n\tx (false)\n"},
      {R"({"name":"r","next":null,"subtree":null,"scanfolder":null})", true, "r (false)\n"},
      {R"({"name":"r","subtree":{"name":"a","next":{"name":"b","scanfolder":true}}})", true,
       "r (false)\n\ta (false)\n\tb (true)\n"},
      {R"({"name":5})", false, ""},
      {R"({"name":"r","scanfolder":"yes"})", false, ""},
      {R"({"name":"r","next":[]})", false, ""},
      {R"([])", false, ""},
      {R"({"name":"r")", false, ""},
  };
  for (const Case& c : cases) {
    auto got = FromJSON(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got) {
      EXPECT_EQ(String(got->get()), c.text) << c.json;
    }
  }
}

TEST(GreyListJSON, LongSiblingListNeedsNoDeepStack) {
  auto root = std::make_unique<GreyList>("r", true);
  std::unique_ptr<GreyList>* slot = &root->SubTreesRoot;
  constexpr int kCount = 100000;
  // The 100000 siblings nest 100000 levels deep through "next" in the JSON. The round trip must
  // cope with that nesting and keep their order; "{:08}" gives distinct padded names such as
  // "00000042".
  for (int i = 0; i < kCount; ++i) {
    *slot = std::make_unique<GreyList>(fmt::format("{:08}", i), i % 2 == 0);
    slot = &(*slot)->Next;
  }
  auto text = ToJSON(root.get());
  ASSERT_TRUE(text.has_value());
  auto back = FromJSON(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  int n = 0;
  for (const GreyList* c = (*back)->SubTreesRoot.get(); c; c = c->Next.get()) ++n;
  EXPECT_EQ(n, kCount);
  EXPECT_EQ((*back)->String(), root->String());
}

TEST(RepositoryGreyListJSON, ZeroCreatedAndEmbeddedTree) {
  auto tree = std::make_unique<GreyList>("/r", true);
  // A default Created value is written as 0001-01-01T00:00:00Z.
  RepositoryGreyList report{.RepoId = "rep1", .GreyList = tree.get(), .Size = 60, .Created = {}};
  EXPECT_EQ(*ToJSON(report),
            R"({"repoid":"rep1","greylist":{"name":"/r","next":null,"subtree":null,)"
            R"("scanfolder":true},"size":60,"created":"0001-01-01T00:00:00Z"})");
  // A null GreyList pointer is written as an empty node rather than null. The 500000000 ns
  // fraction is written trimmed, as ".5".
  report.GreyList = nullptr;
  report.Created = std::chrono::sys_days{std::chrono::year{2017} / 3 / 7} + std::chrono::hours(9) +
                   std::chrono::nanoseconds(500000000);
  EXPECT_EQ(*ToJSON(report),
            R"({"repoid":"rep1","greylist":{"name":"","next":null,"subtree":null,)"
            R"("scanfolder":false},"size":60,"created":"2017-03-07T09:00:00.5Z"})");
}

TEST(Cursor, CandidatesAndMatchesInOnePass) {
  auto root = Sample();  // children a, b
  Cursor sel(root.get());
  struct Step {
    const char* name;
    const char* candidate;  // nullptr: none
    bool match;
  };
  // Names are asked in ascending order and the candidate only moves forward. "0" sorts before "a",
  // so the candidate is a with no match. "aa" sorts past a, so the candidate moves on to b. "c"
  // sorts past b, so there is no candidate.
  const std::vector<Step> steps = {{"0", "a", false},
                                   {"a", "a", true},
                                   {"aa", "b", false},
                                   {"b", "b", true},
                                   {"c", nullptr, false}};
  for (const Step& s : steps) {
    const GreyList* cand = sel.Candidate(s.name);
    EXPECT_EQ(cand ? cand->Name : "<none>", s.candidate ? s.candidate : "<none>") << s.name;
    EXPECT_EQ(Cursor::IsMatch(cand, s.name), s.match) << s.name;
  }
}

TEST(Cursor, WhatAFolderConsiders) {
  GreyList whole("w", true), partial("p", false);
  partial.SubTreesRoot = std::make_unique<GreyList>("x", false);
  // Considers(false) holds for no selection and for a node whose flag is set. It fails for an
  // unflagged node with children unless it is passed true. Deselects holds only for the unflagged
  // childless leaf x.
  EXPECT_TRUE(Cursor(nullptr).Considers(false));  // no selection: everything
  EXPECT_TRUE(Cursor(&whole).Considers(false));
  EXPECT_FALSE(Cursor(&partial).Considers(false));
  EXPECT_TRUE(Cursor(&partial).Considers(true));
  EXPECT_TRUE(Deselects(partial.SubTreesRoot.get()));
  EXPECT_FALSE(Deselects(&partial));
  EXPECT_FALSE(Deselects(&whole));
  EXPECT_FALSE(Deselects(nullptr));
}

}  // namespace
}  // namespace revozad::greylist
