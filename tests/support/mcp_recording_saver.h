#pragma once
// A saver of MCP result content that writes into a temporary folder and remembers what it was given.
#include <QFile>
#include <QTemporaryDir>

#include <utility>
#include <vector>

#include "services/mcp/mcp_output_storage.h"

namespace tl::test {

struct RecordingSaver {
    QTemporaryDir dir;
    bool fail = false;  // while set, every save fails
    std::vector<std::pair<QString, QString>> calls;  // (mime, base name)

    McpContentSaver saver() {
        return [this](const QByteArray &bytes, const std::optional<QString> &mime, const QString &base) -> std::optional<McpSavedFile> {
            calls.emplace_back(mime.value_or(QString()), base);
            if (fail) return std::nullopt;
            const QString ext = extensionForMimeType(mime);
            const QString path = dir.filePath(base + u'.' + ext);
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            return McpSavedFile{ext, path, bytes.size()};
        };
    }
};

}  // namespace tl::test
