/*
 * Saves tool output to files and builds the texts that describe it. persistMcpBinaryContent picks
 * the extension from the MIME type, writes into the project's tool results folder and returns the
 * saved file, or nothing on failure; mcpContentSaverFor wraps it for one user and project. The
 * other functions are pure text helpers: a short schema of a JSON value, a format line, the
 * message that points to a saved result, and readable sizes and counts.
 */
#include "services/mcp/mcp_output_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include "services/mcp/normalization.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {

namespace {
/// One decimal, a trailing ".0" dropped.
QString mcpOneDecimal(double value) {
    // 2.04 gives "2.0" and then "2", while 1.5 stays "1.5".
    QString text = QString::number(value, 'f', 1);
    if (text.endsWith(QStringLiteral(".0"))) text.chop(2);
    return text;
}
}  // namespace

QString extensionForMimeType(const std::optional<QString> &mimeType) {
    if (!mimeType) return QStringLiteral("bin");
    // Parameters and letter case do not count: "Text/CSV; charset=utf-8" is looked up as
    // "text/csv" and gives csv.
    const QString key = mimeType->section(u';', 0, 0).trimmed().toLower();
    static const QHash<QString, QString> table = {
        {QStringLiteral("application/pdf"), QStringLiteral("pdf")},
        {QStringLiteral("application/json"), QStringLiteral("json")},
        {QStringLiteral("text/csv"), QStringLiteral("csv")},
        {QStringLiteral("text/plain"), QStringLiteral("txt")},
        {QStringLiteral("text/html"), QStringLiteral("html")},
        {QStringLiteral("text/markdown"), QStringLiteral("md")},
        {QStringLiteral("application/zip"), QStringLiteral("zip")},
        {QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"), QStringLiteral("docx")},
        {QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"), QStringLiteral("xlsx")},
        {QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"), QStringLiteral("pptx")},
        {QStringLiteral("application/msword"), QStringLiteral("doc")},
        {QStringLiteral("application/vnd.ms-excel"), QStringLiteral("xls")},
        {QStringLiteral("audio/mpeg"), QStringLiteral("mp3")},
        {QStringLiteral("audio/wav"), QStringLiteral("wav")},
        {QStringLiteral("audio/ogg"), QStringLiteral("ogg")},
        {QStringLiteral("video/mp4"), QStringLiteral("mp4")},
        {QStringLiteral("video/webm"), QStringLiteral("webm")},
        {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},
        {QStringLiteral("image/gif"), QStringLiteral("gif")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")},
        {QStringLiteral("image/svg+xml"), QStringLiteral("svg")},
    };
    // An unlisted type gets the same neutral extension as a missing one.
    return table.value(key, QStringLiteral("bin"));
}

QString randomSuffix() {
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    QString out;
    // Six characters out of 36 give about 2.2 billion suffixes, enough to tell names apart but no
    // guarantee that they differ.
    for (int i = 0; i < 6; ++i) out += alphabet.at(int(QRandomGenerator::global()->bounded(alphabet.size())));
    return out;
}

namespace {

/// "mcp-" + normalised server + "-blob-" + epoch milliseconds + "-" + random suffix.
QString _blobPersistId(const QString &serverName) {
    return QStringLiteral("mcp-") + normalizeNameForMcp(serverName) + QStringLiteral("-blob-") +
           QString::number(QDateTime::currentMSecsSinceEpoch()) + u'-' + randomSuffix();
}

}  // namespace

// Describes the shape of a value without its contents. Arrays and objects each use up one level of
// depth, and an object reached with none left is shortened. With depth 2, {"a":1,"b":[{"c":true}]}
// gives {a: number, b: [{...}]}: the array gets depth 1, its element 0.
QString inferCompactSchema(const Json &value, int depth) {
    if (value.is_null()) return QStringLiteral("null");
    if (value.is_array()) {
        if (value.empty()) return QStringLiteral("[]");
        // The first element speaks for the whole array, so differing later elements do not show.
        return u'[' + inferCompactSchema(value.front(), depth - 1) + u']';
    }
    if (value.is_object()) {
        if (depth < 1) return QStringLiteral("{...}");
        QStringList parts;
        int n = 0;
        // At most ten members are listed; an eleventh only adds the ", ..." below, which keeps the
        // text short for wide objects.
        for (auto it = value.begin(); it != value.end() && n < 10; ++it, ++n)
            parts << fromStd(it.key()) + QStringLiteral(": ") + inferCompactSchema(it.value(), depth - 1);
        QString out = u'{' + parts.join(QStringLiteral(", "));
        if (value.size() > 10) out += QStringLiteral(", ...");
        return out + u'}';
    }
    if (value.is_number()) return QStringLiteral("number");
    if (value.is_string()) return QStringLiteral("string");
    if (value.is_boolean()) return QStringLiteral("boolean");
    return QStringLiteral("object");
}

// The schema is used for the two JSON kinds and ignored for plain text.
QString getFormatDescription(McpResultType type, const std::optional<QString> &schema) {
    switch (type) {
    case McpResultType::toolResult:
        return QStringLiteral("Plain text");
    case McpResultType::structuredContent:
        return schema ? QStringLiteral("JSON with schema: ") + *schema : QStringLiteral("JSON");
    case McpResultType::contentArray:
        return schema ? QStringLiteral("JSON array with schema: ") + *schema : QStringLiteral("JSON array");
    }
    return {};
}

// Written for the model that reads the tool result: it gets this text in place of the output. The
// path appears twice, once to say where the output is and once in the reading instructions. A
// length of 1234567 shows as 1,234,567.
QString getLargeOutputInstructions(const QString &filepath, qint64 length, const QString &format) {
    return QStringLiteral("Error: result (") + withThousands(length) +
           QStringLiteral(" characters) exceeds maximum allowed tokens. Output has been saved to ") + filepath +
           QStringLiteral(".\nFormat: ") + format +
           QStringLiteral("\nUse offset and limit parameters to read specific portions of the file, search within it for "
                          "specific content, and jq to make structured queries.\nREQUIREMENTS FOR "
                          "SUMMARIZATION/ANALYSIS/REVIEW:\n- You MUST read the content from the file at ") +
           filepath + QStringLiteral(" in sequential chunks until 100% of the content has been read.\n") +
           QStringLiteral("- If you receive truncation warnings when reading the file, reduce the chunk size until you have "
                          "read 100% of the content without truncation.\n") +
           QStringLiteral("- Before producing ANY summary or analysis, you MUST explicitly describe what portion of the "
                          "content you have read. ***If you did not read the entire content, you MUST explicitly state "
                          "this.***\n");
}

// Steps of 1024: 1023 gives "1023 bytes", 1536 "1.5KB" and 1048576 "1MB". The unit is chosen
// before rounding, so 1048575 still shows as "1024KB".
QString formatFileSize(qint64 bytes) {
    const double k = double(bytes) / 1024.0;
    if (k < 1) return QString::number(bytes) + QStringLiteral(" bytes");
    if (k < 1024) return mcpOneDecimal(k) + QStringLiteral("KB");
    const double m = k / 1024.0;
    if (m < 1024) return mcpOneDecimal(m) + QStringLiteral("MB");
    return mcpOneDecimal(m / 1024.0) + QStringLiteral("GB");
}

QString withThousands(qint64 n) {
    const QString digits = QString::number(n < 0 ? -n : n);
    QString out;
    for (int i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: for 1234567 before the
        // 2 (six left) and before the 5 (three left). The sign is handled apart, so it does not
        // shift the groups.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
        out += digits.at(i);
    }
    return n < 0 ? u'-' + out : out;
}

// Failures are logged and come back as nullopt, so callers have to handle a missing file rather
// than an exception.
std::optional<McpSavedFile> persistMcpBinaryContent(const QByteArray &bytes, const std::optional<QString> &mimeType,
                                                    const QString &baseName, const QString &projectId,
                                                    const QString &userId) {
    try {
        const QString ext = extensionForMimeType(mimeType);
        const QString folder = FileToolsSandbox::toolResultsPath(userId, projectId);
        // mkpath also succeeds when the folder already exists, so only a real failure throws.
        if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
        // A name is made of the time: two results of one tool saved in the same millisecond (calls
        // run side by side) would share it, and the later would overwrite the file the earlier's
        // answer names. A name taken gets a number instead.
        QString path;
        QFile file;
        for (int taken = 0;; ++taken) {
            // The first try uses the plain name, the next ones add a number: report.pdf,
            // report-1.pdf, report-2.pdf.
            path = QDir(folder).filePath(baseName + (taken ? u'-' + QString::number(taken) : QString()) + u'.' + ext);
            file.setFileName(path);
            // NewOnly makes the open fail if the file exists. Checking and creating are one step,
            // so two savers cannot both get the same name.
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) break;
            // Another name is tried only if this one is taken. Any other failure, such as a
            // missing permission, would repeat for every name and ends the loop at once; the limit
            // of 1000 ends it in any case.
            if (!QFileInfo::exists(path) || taken >= 1000)
                throw std::runtime_error((path + QStringLiteral(": ") + file.errorString()).toStdString());
        }
        // QFile buffers its writes, so a full disk may show only on the flush. Both are checked
        // before the path is handed out.
        if (file.write(bytes) != bytes.size() || !file.flush())
            throw std::runtime_error((path + QStringLiteral(": ") + file.errorString()).toStdString());
        file.close();
        return McpSavedFile{ext, QFileInfo(path).absoluteFilePath(), bytes.size()};
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[mcp/output] persistBinaryContent failed: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

McpContentSaver mcpContentSaverFor(QString projectId, QString userId) {
    // Captured by value, so the saver can be kept and called after this function has returned. An
    // empty user id is saved under "anon".
    return [projectId, userId](const QByteArray &bytes, const std::optional<QString> &mimeType, const QString &baseName) {
        return persistMcpBinaryContent(bytes, mimeType, baseName, projectId, userId.isEmpty() ? QStringLiteral("anon") : userId);
    };
}

}  // namespace tl
