#pragma once
// JSON text parsed into simdjson's document form, for readers that take their values straight
// from it instead of building a Json first. The header is large: include it in sources only.
#include <optional>
#include <string_view>

// As the installed library was built; the target's compile definition is not taken over (see
// src/CMakeLists.txt).
#ifndef SIMDJSON_THREADS_ENABLED
#define SIMDJSON_THREADS_ENABLED 1
#endif
#include <simdjson.h>

#include "utils/json.h"

namespace tl {

/// One parse at a time: the element it gives lives until the next parse through the same object
/// on the same thread.
class JsonDomParser {
public:
    /// Parses with SIMD scanning and the depth limit of parseJson in one pass. False when the text
    /// is refused for any reason; parseJson then gives the reason, or reads what this parser does
    /// not (an integer past 64 bits, as nlohmann's parser does).
    bool parse(std::string_view text, simdjson::dom::element &out);
    /// The same into a document of the caller's, which outlives this parser and its next text.
    bool parseInto(std::string_view text, simdjson::dom::document &document, simdjson::dom::element &out);

private:
    /// This thread's kept parser, or one of this object's own for a text past what it keeps;
    /// null when the buffers cannot be had.
    simdjson::dom::parser *parserFor(size_t textSize);
    std::optional<simdjson::dom::parser> _own;  // for texts too large for the thread's kept parser
};

/// The element as the project's Json, built as nlohmann's own parser builds it: a repeated key
/// keeps its first place and its last value, and a non-negative integer is unsigned.
void toJson(simdjson::dom::element element, Json &out);

}  // namespace tl
