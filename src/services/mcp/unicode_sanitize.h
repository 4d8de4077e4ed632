#pragma once
// What MCP servers list reaches the model and the user only after invisible and
// direction-changing characters are removed: they could hide instructions in names,
// descriptions and schemas.
#include <QString>

#include "utils/json.h"

namespace tl {

/// Whether the code point is one of the removed ones (zero-width and direction marks,
/// bidirectional embeddings, overrides and isolates, the byte order mark, the basic plane's
/// private use area, tag characters).
bool isDangerousCodePoint(char32_t codePoint);
QString sanitizeUnicodeString(const QString &text);
std::string sanitizeUnicodeString(const std::string &utf8);
/// A cleaned copy: texts and object keys cleaned, lists and objects rebuilt in order (a key
/// that becomes equal to an earlier one replaces that entry's value in its place), other
/// values as they are.
Json sanitizeUnicodeDeep(const Json &value);

}  // namespace tl
