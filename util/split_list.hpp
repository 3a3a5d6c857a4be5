#ifndef LUMORIX_UTIL_SPLIT_LIST_HPP
#define LUMORIX_UTIL_SPLIT_LIST_HPP

#include <sstream>
#include <string>
#include <vector>

namespace util {

/// Splits `text` at `delimiter` with std::getline and appends convert(piece)
/// to `out` for every piece, in order. The empty text gives no piece, a
/// trailing delimiter adds none, two delimiters in a row give an empty piece
/// (which number converters refuse), and spaces stay in the pieces.
template <class T, class Convert>
void splitList(const std::string &text, std::vector<T> &out, char delimiter, Convert convert) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) out.push_back(convert(piece));
}

}  // namespace util

#endif
