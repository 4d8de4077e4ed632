#pragma once
// Tar archives built in a test from a list of entries, the hostile kinds included (absolute
// names, "..", links out, hard links, pipes) that ordinary tools refuse to write.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace tl::test {

/// Writes a tar at `path`, compressed as its name ends (".gz"/".tgz", ".bz2", ".xz", else
/// plain), holding in order the entries of the JSON list `entriesJson`: {"name", "type": "file" |
/// "dir" | "symlink" | "hardlink" | "fifo", "text" (a file's content), "target" (a link's),
/// "mode"}. Names and targets are written exactly as given.
inline void writeTarArchive(const QString &path, const QByteArray &entriesJson) {
    static const char *script = R"PY(
import io, json, sys, tarfile
out, entries = sys.argv[1], json.loads(sys.argv[2])
mode = 'w:gz' if out.endswith(('.gz', '.tgz')) else 'w:bz2' if out.endswith('.bz2') else 'w:xz' if out.endswith('.xz') else 'w'
kinds = {'dir': tarfile.DIRTYPE, 'symlink': tarfile.SYMTYPE, 'hardlink': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE}
with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
    for e in entries:
        info = tarfile.TarInfo(e['name'])
        info.mode = e.get('mode', 0o755 if e['type'] == 'dir' else 0o644)
        if e['type'] == 'file':
            body = e.get('text', '').encode(); info.size = len(body); tar.addfile(info, io.BytesIO(body))
        else:
            info.type = kinds[e['type']]; info.linkname = e.get('target', ''); tar.addfile(info)
)PY";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path, QString::fromUtf8(entriesJson)});
    p.waitForFinished(60000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ADD_FAILURE() << "writing " << path.toStdString() << " failed: " << p.readAll().toStdString();
}

}  // namespace tl::test
