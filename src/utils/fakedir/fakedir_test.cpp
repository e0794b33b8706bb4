/*
 * Tests Path moves and Clean against tables of start text and expected result, with backslashes
 * passing through as ordinary characters.
 */
#include "utils/fakedir/fakedir.h"

#include <gtest/gtest.h>

#include <functional>

namespace revozad::fakedir {
namespace {

TEST(Path, CursorMoves) {
  struct Case {
    const char* start;
    std::function<void(Path&)> move;
    const char* want;
  };
  // Down with an empty name on an empty cursor stays "" because Join returns "" when every part is
  // empty, while Up from text with no slash gives ".".
  const Case cases[] = {
      {"", [](Path&) {}, ""},
      {"", [](Path& p) { p.Down(R"(C:\Data\Docs)"); }, R"(C:\Data\Docs)"},
      {R"(C:\Data\Docs)", [](Path& p) { p.Down("sub"); }, R"(C:\Data\Docs/sub)"},
      {R"(C:\Data\Docs/sub)", [](Path& p) { p.Up(); }, R"(C:\Data\Docs)"},
      {R"(C:\Data\Docs)", [](Path& p) { p.Up(); }, "."},
      {"a/b", [](Path& p) { p.Down(""); }, "a/b"},
      {"", [](Path& p) { p.Down("x"); }, "x"},
      {"", [](Path& p) { p.Down(""); }, ""},
      {"a/b", [](Path& p) { p.Down("../c"); }, "a/c"},
      {"a/b", [](Path& p) { p.Down("c/"); }, "a/b/c"},
      {"/a", [](Path& p) { p.Up(); }, "/"},
      {"/", [](Path& p) { p.Up(); }, "/"},
      {"a/b", [](Path& p) { p.Down("../../.."); }, ".."},
      {"/a", [](Path& p) { p.Down("../../b"); }, "/b"},
      {"a", [](Path& p) { p.Down("./b//c/."); }, "a/b/c"},
      {"a/b/c",
       [](Path& p) {
         p.Up();
         p.Up();
       },
       "a"},
  };
  for (const Case& c : cases) {
    Path p;
    p.Chdir(c.start);
    EXPECT_EQ(p.Val(), c.start);  // Chdir takes the text unchanged
    c.move(p);
    EXPECT_EQ(p.Val(), c.want) << "from " << c.start;
  }
}

TEST(Path, CleanTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},   {"//a//b//", "/a/b"},
      {"./", "."},        {"..", ".."}, {"../..", "../.."},
      {"a/..", "."},      {"/..", "/"}, {"a/../../b", "../b"},
      {"x\\y/../z", "z"},
  };
  // In "x\\y/../z" the backslash sits inside one element, so ".." removes "x\y" whole and leaves
  // "z".
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace revozad::fakedir
