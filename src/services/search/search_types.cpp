#include "services/search/search_types.h"

#include "utils/errors.h"

namespace tl {

QString grepOutputModeText(GrepOutputMode mode) {
    switch (mode) {
    case GrepOutputMode::filesWithMatches: return QStringLiteral("GrepOutputMode.filesWithMatches");
    case GrepOutputMode::content: return QStringLiteral("GrepOutputMode.content");
    case GrepOutputMode::count: return QStringLiteral("GrepOutputMode.count");
    }
    return {};
}

QString grepOutputModeWireName(GrepOutputMode mode) {
    switch (mode) {
    case GrepOutputMode::filesWithMatches: return QStringLiteral("files_with_matches");
    case GrepOutputMode::content: return QStringLiteral("content");
    case GrepOutputMode::count: return QStringLiteral("count");
    }
    return {};
}

GrepOutputMode parseGrepOutputMode(const std::optional<QString> &text) {
    if (!text || *text == QLatin1String("files_with_matches")) return GrepOutputMode::filesWithMatches;
    if (*text == QLatin1String("content")) return GrepOutputMode::content;
    if (*text == QLatin1String("count")) return GrepOutputMode::count;
    throw GrepError(QStringLiteral("invalid output_mode: ") + *text);
}

QString limitInfoString(std::optional<qint64> limit, std::optional<qint64> offset) {
    QStringList parts;
    if (limit) parts << QStringLiteral("limit: ") + QString::number(*limit);
    if (offset && *offset > 0) parts << QStringLiteral("offset: ") + QString::number(*offset);
    return parts.join(QStringLiteral(", "));
}

QString formatGrepResult(const GrepResult &result) {
    const QString note = limitInfoString(result.appliedLimit, result.appliedOffset);
    const auto plural = [](qint64 n, const char *one, const char *many) {
        return QString::fromLatin1(n == 1 ? one : many);
    };
    switch (result.mode) {
    case GrepOutputMode::count: {
        QString text = result.content && !result.content->isEmpty() ? *result.content : QStringLiteral("No matches found");
        const qint64 m = result.numMatches.value_or(0);
        text += QStringLiteral("\n\nFound ") + QString::number(m) + QStringLiteral(" total ") +
                plural(m, "occurrence", "occurrences") + QStringLiteral(" across ") + QString::number(result.numFiles) +
                QStringLiteral(" ") + plural(result.numFiles, "file", "files") + QStringLiteral(".");
        if (!note.isEmpty()) text += QStringLiteral(" with pagination = ") + note;
        return text;
    }
    case GrepOutputMode::content: {
        QString text = result.content && !result.content->isEmpty() ? *result.content : QStringLiteral("No matches found");
        if (!note.isEmpty()) text += QStringLiteral("\n\n[Showing results with pagination = ") + note + QStringLiteral("]");
        return text;
    }
    case GrepOutputMode::filesWithMatches: {
        if (result.numFiles == 0) return QStringLiteral("No files found");
        QString text = QStringLiteral("Found ") + QString::number(result.numFiles) + QStringLiteral(" ") +
                       plural(result.numFiles, "file", "files");
        if (!note.isEmpty()) text += QStringLiteral(" ") + note;
        return text + QStringLiteral("\n") + result.filenames.join(QLatin1Char('\n'));
    }
    }
    return {};
}

}  // namespace tl
