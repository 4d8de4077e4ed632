#pragma once
// Escaping a text into a JSON string being written by hand, for writers that join several texts
// into one string.
#include <string>
#include <string_view>

namespace tl {

/// The characters of `validUtf8` escaped as Json::dump writes them inside a string, without the
/// quotes. The text must be valid UTF-8 (what a JSON parser gave); appendJsonString checks
/// other text first.
void appendJsonStringBody(std::string &out, std::string_view validUtf8);

}  // namespace tl
