// The start-up banner: the product name in large block letters.
#pragma once

#include <string>

namespace kolvanta {

// Two newlines, six rows of KOLVANTA padded with spaces to one width, each ended by a newline,
// then a row of that many spaces and a newline.
std::string Banner();

}  // namespace kolvanta
