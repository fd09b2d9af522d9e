// A text as error messages show a value the caller or the store gave: in
// double quotes, with quotes and backslashes escaped, "\n", "\r", "\t" and
// "\0" for those characters and "\u{1b}" for any other control character, so
// an odd value cannot garble or split the message. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

std::string debug_quoted(std::string_view text);

}  // namespace korvane
