/*
 * Recognises agent-memory paths, checks the delete arguments, removes the file and words the
 * outcome. isAgentMemoryPath judges the segments of the path, not the file behind it.
 * deleteFileChecked is the function that touches the file, and it relies on its caller having
 * admitted the path first.
 */
#include "tools/file_delete_tool_core.h"

#include <QFile>

#include "utils/fs_paths.h"

namespace tl {

namespace {

// Backslashes become slashes first, so both styles split alike. Empty parts vanish: without
// normalising, "C:/m//n.md" gives "C:", "m" and "n.md".
QStringList segmentsOf(const QString &path, bool normalise) {
    QString posix = path;
    posix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (normalise) posix = FsPaths::posixNormalize(posix);
    return posix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

bool isAgentMemoryPath(const QString &path, const std::optional<QString> &userId) {
    const QStringList segs = segmentsOf(path, true);
    qsizetype a = -1;
    // Searches from the end, so the innermost memory folder decides. In
    // "/projects/p/agent-memory/x/agent-memory/n.md" the match is index 4; index 2 is not
    // "projects" and index 3 is no user folder, so the result is false.
    for (qsizetype i = segs.size() - 1; i >= 0; --i) {
        if (segs.at(i) == QLatin1String("agent-memory") || segs.at(i) == QLatin1String("agent-memory-local")) {
            a = i;
            break;
        }
    }
    if (a < 0) return false;
    if (a == 0) return true;
    if (a >= 2 && segs.at(a - 2) == QLatin1String("projects")) return true;
    if (segs.at(a) == QLatin1String("agent-memory") && segs.at(a - 1).startsWith(QLatin1String("user_"))) {
        // Compares the whole segment, so "user_12" does not match the id "1".
        return !userId || segs.at(a - 1) == QStringLiteral("user_") + *userId;
    }
    return false;
}

bool isDeletableMemoryPath(const QString &absolutePath) {
    return isMemoryNotePath(absolutePath) || isAgentMemoryPath(absolutePath);
}

QString deleteOutsideScopeMessage(const QString &displayPath) {
    return QStringLiteral("delete rejected — path outside the permitted scope: ") + displayPath;
}

std::optional<FileToolCheckFailure> validateDeleteArguments(const Json &input) {
    if (input.is_object()) {
        const auto it = input.find("file_path");
        if (it != input.end() && it->is_string() && !it->get<std::string>().empty()) return std::nullopt;
    }
    return FileToolCheckFailure{QStringLiteral("file_path is required"), 100};
}

bool deleteFileChecked(const QString &absolutePath, const DeleteContentGate &contentGate) {
    if (!isRegularFile(absolutePath)) return false;
    // Read before the gate is asked, and even when there is no gate, so a file that cannot be read
    // is not deleted.
    const QString content = readUtf8File(absolutePath);
    if (contentGate) {
        if (const auto reason = contentGate(absolutePath, content)) {
            throw FileToolRefusal(QStringLiteral("delete rejected — ") + *reason);
        }
    }
    QFile file(absolutePath);
    if (!file.remove()) {
        throw StateError(QStringLiteral("cannot delete ") + absolutePath + QStringLiteral(": ") + file.errorString());
    }
    return true;
}

Json deleteResultMap(bool deleted, const QString &displayPath) {
    Json map = Json::object();
    map["deleted"] = deleted;
    map["filePath"] = displayPath;
    map["output"] = (deleted ? QStringLiteral("File deleted successfully at: ") : QStringLiteral("File already absent: ")) +
                    displayPath;
    return map;
}

}  // namespace tl
