// Pieces the portable and the platform files of the module share.
#pragma once

#include <string>

namespace vl::fsutil {

// A system message as this module's error texts want it: lower-case first letter,
// no full stop or line end at the end.
std::string tidy(std::string msg);

// Whether c separates path elements on this platform.
bool isSep(char c);

// The directory part of path: what is left after its last element and the
// separators around it ("" for a bare name, the root for an element of the root).
std::string parentOf(const std::string& path);

}  // namespace vl::fsutil
