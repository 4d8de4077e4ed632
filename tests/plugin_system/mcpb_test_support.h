#pragma once
// Building MCP bundle archives for tests: with libarchive for names no zip tool would write
// (traversal, absolute paths), and with Debian's zip for ordinary bundles.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

namespace tl::test {

/// A zip holding the entries as given (names are not checked). Entries of `size` bytes of
/// zeros can be made without holding them: pass an empty QByteArray and a size.
struct ZipEntrySpec {
    QString name;
    QByteArray bytes;
    qint64 zeroBytes = 0;
};

inline QByteArray buildZip(const QList<ZipEntrySpec> &entries) {
    QByteArray out;
    struct archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    struct Sink {
        static la_ssize_t write(struct archive *, void *data, const void *buffer, size_t length) {
            static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), static_cast<qsizetype>(length));
            return static_cast<la_ssize_t>(length);
        }
    };
    archive_write_open(a, &out, nullptr, &Sink::write, nullptr);
    for (const ZipEntrySpec &e : entries) {
        struct archive_entry *entry = archive_entry_new();
        const QByteArray name = e.name.toUtf8();
        archive_entry_set_pathname(entry, name.constData());
        const qint64 size = e.zeroBytes > 0 ? e.zeroBytes : e.bytes.size();
        const bool isDir = e.name.endsWith(u'/');
        archive_entry_set_filetype(entry, isDir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, isDir ? 0755 : 0644);
        archive_entry_set_size(entry, isDir ? 0 : size);
        archive_write_header(a, entry);
        if (!isDir) {
            if (e.zeroBytes > 0) {
                const QByteArray chunk(1 << 20, '\0');
                for (qint64 left = e.zeroBytes; left > 0; left -= chunk.size())
                    archive_write_data(a, chunk.constData(), static_cast<size_t>(std::min<qint64>(left, chunk.size())));
            } else {
                archive_write_data(a, e.bytes.constData(), static_cast<size_t>(e.bytes.size()));
            }
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline bool writeFileBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline bool haveZipTool() { return !QStandardPaths::findExecutable(QStringLiteral("zip")).isEmpty(); }

/// Zips the contents of `folder` into `archive` with Debian's zip (recursively, names relative
/// to the folder). Returns whether zip succeeded.
inline bool zipFolder(const QString &folder, const QString &archive) {
    QFile::remove(archive);
    QProcess zip;
    zip.setWorkingDirectory(folder);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), archive, QStringLiteral(".")});
    return zip.waitForFinished(30000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}

/// A minimal MCP server in plain Node (no packages): the handshake, tools/list with one tool
/// "whoami" and tools/call answering with GREETING from its environment and its first argument.
inline const char *tinyNodeMcpServer() {
    return R"JS(
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
rl.on('line', (line) => {
  let msg; try { msg = JSON.parse(line); } catch { return; }
  if (msg.id === undefined) return;
  if (msg.method === 'initialize') {
    send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: msg.params.protocolVersion,
      capabilities: { tools: {} }, serverInfo: { name: 'tiny-bundle', version: '1.0.0' } } });
  } else if (msg.method === 'tools/list') {
    send({ jsonrpc: '2.0', id: msg.id, result: { tools: [{ name: 'whoami', description: 'who',
      inputSchema: { type: 'object', properties: {} } }] } });
  } else if (msg.method === 'tools/call') {
    send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text',
      text: (process.env.GREETING || '') + ' ' + (process.argv[2] || '') }] } });
  } else {
    send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'no such method' } });
  }
});
)JS";
}

}  // namespace tl::test
