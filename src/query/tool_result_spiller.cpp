#include "query/tool_result_spiller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>

#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tl {

namespace {

QString oneDecimalDroppingZero(double value) {
    QString text = QString::number(value, 'f', 1);
    if (text.endsWith(QLatin1String(".0"))) text.chop(2);
    return text;
}

QString randomSuffix() {
    return QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, u'0');
}

QByteArray readAllOrEmpty(const QString &path, bool *ok) {
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

/// Creates a new file named `stem` + ".txt" in `folder` holding `bytes`, never replacing
/// another file. When the name is taken by a file with the same bytes, that file is the
/// answer (the same result written before); when it holds something else, or `stem` has no
/// id part, a short random suffix makes the name unique. Empty on failure, with `error` saying
/// why; a file that could not be written whole is removed.
QString writeNewFile(const QString &folder, const QString &stem, const QByteArray &bytes, bool alwaysSuffix, QString *error) {
    const QDir dir(folder);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const bool suffixed = alwaysSuffix || attempt > 0;
        const QString name = suffixed ? stem + u'-' + randomSuffix() + QStringLiteral(".txt") : stem + QStringLiteral(".txt");
        const QString path = dir.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            const bool written = writeAllBytes(file, bytes);
            if (!written) *error = fileErrorText(file);
            file.close();
            if (!written) {
                QFile::remove(path);
                return {};
            }
            return path;
        }
        if (!QFileInfo::exists(path)) {  // not a name clash: the folder is unusable
            *error = fileErrorText(file);
            return {};
        }
        if (!suffixed) {
            bool readOk = false;
            const QByteArray existing = readAllOrEmpty(path, &readOk);
            if (readOk && existing == bytes) return path;
        }
    }
    *error = QStringLiteral("no free file name in ") + folder;
    return {};
}

/// What the model gets when its result could not be spilled: the whole text, and why it is here.
ToolResultSpillDecision keptInline(const QString &content, const QString &reason) {
    logLine(QStringLiteral("[tool-results] spill failed: ") + reason);
    return {false, content + QStringLiteral("\n\n[The full output could not be saved to a file (") + reason +
                       QStringLiteral("), so it is given here in full.]")};
}

}  // namespace

std::pair<bool, QString> generatePreview(const QString &content) {
    using namespace ToolResultSpillLimits;
    if (content.size() <= previewSize) return {false, content};
    QString preview = cutUtf16(content, previewSize);
    const qsizetype lastBreak = preview.lastIndexOf(u'\n');
    if (lastBreak > previewSize / 2) preview.truncate(lastBreak);
    return {true, preview};
}

QString formatSpillSize(qint64 size) {
    constexpr double kib = 1024.0;
    if (size < 1024) return QString::number(size) + QStringLiteral(" bytes");
    if (size < 1024 * 1024) return oneDecimalDroppingZero(double(size) / kib) + QStringLiteral("KB");
    if (size < 1024LL * 1024 * 1024) return oneDecimalDroppingZero(double(size) / (kib * kib)) + QStringLiteral("MB");
    return oneDecimalDroppingZero(double(size) / (kib * kib * kib)) + QStringLiteral("GB");
}

QString formatShellOutputSize(qint64 size) { return formatByteSize(size); }

QString buildPersistedOutputMessage(const QString &path, qint64 fullLength, const QString &preview, bool hasMore,
                                    QString (*sizeFormatter)(qint64)) {
    return QStringLiteral("<persisted-output>\nOutput too large (") + sizeFormatter(fullLength) +
           QStringLiteral("). Full output saved to: ") + path + QStringLiteral("\n\nPreview (first ") +
           sizeFormatter(ToolResultSpillLimits::previewSize) + QStringLiteral("):\n") + preview +
           (hasMore ? QStringLiteral("\n...\n") : QStringLiteral("\n")) + QStringLiteral("</persisted-output>");
}

QString sanitizeSpillFileNamePart(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
                          u == u'_' || u == u'-';
        out += keep ? c : QChar(u'_');
    }
    return out;
}

ToolResultSpillDecision ToolResultSpiller::maybeSpillInto(const QString &folder, const QString &content,
                                                          qint64 maxResultSizeChars, const QString &toolUseId,
                                                          const QString &toolName) {
    if (maxResultSizeChars < 0) return {};
    if (content.size() <= std::min<qint64>(maxResultSizeChars, ToolResultSpillLimits::spillCeiling)) return {};
    try {
        if (!QDir().mkpath(folder))
            return keptInline(content, QStringLiteral("cannot create folder ") + folder + QStringLiteral(": ") + fileErrorText(errno));
        const QString stem = sanitizeSpillFileNamePart(toolName + u'-' + toolUseId);
        QString error;
        const QString path = writeNewFile(folder, stem, content.toUtf8(), toolUseId.isEmpty(), &error);
        if (path.isEmpty()) return keptInline(content, error);
        const auto [hasMore, preview] = generatePreview(content);
        return {true, buildPersistedOutputMessage(path, content.size(), preview, hasMore, &formatSpillSize)};
    } catch (const std::exception &e) {
        return keptInline(content, QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ToolResultSpillDecision> ToolResultSpiller::maybeSpill(const QString &content, qint64 maxResultSizeChars,
                                                                   const QString &projectId, const QString &toolUseId,
                                                                   const QString &toolName, const QString &userId) {
    if (maxResultSizeChars < 0) co_return ToolResultSpillDecision{};
    if (content.size() <= std::min<qint64>(maxResultSizeChars, ToolResultSpillLimits::spillCeiling))
        co_return ToolResultSpillDecision{};
    QString folder;
    try {
        folder = FileToolsSandbox::toolResultsPath(userId, projectId);
    } catch (const std::exception &e) {
        co_return keptInline(content, QString::fromUtf8(e.what()));
    }
    co_return maybeSpillInto(folder, content, maxResultSizeChars, toolUseId, toolName);
}

std::optional<PersistedToolResult> persistToolResultSync(const QString &content, const QString &id,
                                                         const QString &directory) {
    if (!QDir().mkpath(directory)) return std::nullopt;
    const QString stem = sanitizeSpillFileNamePart(id);
    QString error;
    const QString path = writeNewFile(directory, stem, content.toUtf8(), id.isEmpty(), &error);
    if (path.isEmpty()) {
        logLine(QStringLiteral("[tool-results] saving the output failed: ") + error);
        return std::nullopt;
    }
    const auto [hasMore, preview] = generatePreview(content);
    return PersistedToolResult{path, content.size(), preview, hasMore};
}

QCoro::Task<std::optional<PersistedToolResult>> persistToolResult(const QString &content, const QString &id,
                                                                  const QString &directory) {
    co_return persistToolResultSync(content, id, directory);
}

QCoro::Task<QString> processBashStdout(const QString &stdoutText, const QString &id, const QString &directory) {
    if (stdoutText.size() <= ToolResultSpillLimits::shellOutputThreshold) co_return stdoutText;
    const auto persisted = persistToolResultSync(stdoutText, id, directory);
    if (!persisted) co_return stdoutText;
    co_return buildPersistedOutputMessage(persisted->filePath, persisted->fullLength, persisted->preview,
                                          persisted->hasMore, &formatShellOutputSize);
}

}  // namespace tl
