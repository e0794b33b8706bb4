// A current folder of the engine's own, moved down and up by the recursive
// walks without touching the process's working directory. Pure text: "/" is
// the only separator, so a backslash is an ordinary character here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace revozad::fakedir {

// Joins the non-empty parts with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);

// Lexical clean: collapses "//", drops ".", resolves ".." against the
// element before it, drops a trailing "/"; "" becomes ".".
std::string Clean(std::string_view path);

// The folder part of `path` (up to its last "/"), cleaned.
std::string Parent(std::string_view path);

class Path {
 public:
  void Chdir(std::string_view dir) { val_ = dir; }
  void Down(std::string_view name) { val_ = Join({val_, name}); }
  void Up() { val_ = Parent(val_); }
  const std::string& Val() const { return val_; }

 private:
  std::string val_;
};

}  // namespace revozad::fakedir
