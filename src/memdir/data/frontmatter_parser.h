#pragma once
// The file format of a memory note: a "---" fence, one "key: value" line per field, a closing
// "---" line, then the Markdown body. Reading is line by line (no lists, no nesting); writing
// emits exactly the fields the system reads.
#include <QString>

#include <optional>

#include "utils/errors.h"

namespace tl {

/// A memory file that does not have the note format.
class MemoryFormatError : public TlError {
public:
    using TlError::TlError;
};

struct MemoryFrontmatter {
    QString description;               // empty when the key is missing
    std::optional<QString> type;       // raw value; empty counts as absent
    std::optional<QString> appliesTo;  // raw value; empty counts as absent
    bool operator==(const MemoryFrontmatter &) const = default;
};

struct ParsedMemoryFile {
    MemoryFrontmatter frontmatter;
    QString body;
    bool operator==(const ParsedMemoryFile &) const = default;
};

/// Throws MemoryFormatError with one of the three format messages.
ParsedMemoryFile parseMemoryFile(const QString &text);

/// The note's text: fence, name, description (quoted when it holds ":" or "#"), type, the
/// applies-to line only for a non-empty value, fence, an empty line and the body ending in LF.
QString serializeMemoryFile(const std::optional<QString> &appliesTo, const QString &body, const QString &description,
                            const QString &name, const QString &type);

}  // namespace tl
