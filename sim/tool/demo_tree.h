// The built-in demo tree that vexo-sim serves when no --root is given.
#pragma once
#include <string>

namespace vexo {

// Lays out the built-in demo tree in a new temporary directory (under
// $TMPDIR, else /tmp) and returns its path; empty with `error` set on
// failure.
std::string make_demo_tree(std::string& error);
// Removes a tree made by make_demo_tree, without following its links.
bool remove_tree(const std::string& path);

}  // namespace vexo
