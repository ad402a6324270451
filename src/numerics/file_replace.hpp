// A small output file that a reader of its name sees whole or not at all.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Creates a new temporary file in the directory of name, has write fill it
// (write returns false when one of its writes failed) and renames it over
// name once it is complete and closed, so that a reader of the name sees
// the whole file or none. The file gets the mode of a plainly created one.
// A failure ends the program with "ERROR while writing output file " and the
// name; the temporary file is removed and an existing file of the name is
// left untouched.
void writeFileReplacing(const std::string& name, const std::function<bool(std::FILE*)>& write);
