#pragma once
// The identifier or operator under a position of a file, for the one-line description of a
// language-server call in the transcript. Reads at most the first 64 KiB of the file.
#include <QString>

#include <optional>

namespace tl {

/// `line` and `character` are 0-based; none when nothing sits there or the file cannot be read.
std::optional<QString> getSymbolAtPosition(const QString &filePath, qint64 line, qint64 character);

}  // namespace tl
