#pragma once
// Recognises an in-place sed substitution on one file ("sed -i s/old/new/ file") so that the
// Bash tool's card can show the call as an edit of that file. Decides nothing about permissions.
#include <QString>

#include <optional>

namespace tl {

struct SedEditInfo {
    QString filePath;  // the file operand as written, after shell unquoting
    bool operator==(const SedEditInfo &) const = default;
};

/// Nothing for anything but one "/"-delimited substitution edited in place on one file.
std::optional<SedEditInfo> parseSedEditCommand(const QString &command);

}  // namespace tl
