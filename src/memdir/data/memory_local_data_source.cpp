/*
 * Keeps memory notes as files in one folder per scope and derives each folder's index from them.
 * Writing or removing a note changes its file first and then rebuilds the index, which scans the
 * folder again, drops notes that do not apply to the current device and writes the rest out.
 * Scanning is lenient and leaves out files it cannot parse, while reading a single note reports
 * such trouble as an exception. No note is cached here, so the files are the only state besides
 * the ids and the device getter.
 */
#include "memdir/data/memory_local_data_source.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

#include "memdir/data/frontmatter_parser.h"
#include "memdir/data/memory_index.h"
#include "memdir/data/memory_paths.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"

namespace tl {

namespace {

std::optional<QString> decodeMemoryNoteUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The result must be a real QString before hasError() is asked: decode() returns a lazy
    // object, and the conversion that detects errors runs only on assignment.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

void writeNoteFile(const QString &path, const QString &text) {
    QString error;
    if (!writeFileAtomic(path, text.toUtf8(), &error)) throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + error);
}

}  // namespace

MemoryLocalDataSource::MemoryLocalDataSource(QString userId, QString projectId, DeviceGetter device)
    : _userId(std::move(userId)), _projectId(std::move(projectId)), _device(std::move(device)) {
    // After this the getter can be called without a check. It is asked anew at each index rebuild,
    // so a changed identity takes effect there.
    if (!_device) _device = [] { return currentDeviceIdentity(); };
}

std::optional<QString> MemoryLocalDataSource::_readFrontmatterLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Enough bytes for 30 lines of any sensible frontmatter; a longer head is read on demand.
    QByteArray bytes;
    int lines = 0;
    while (!file.atEnd() && lines < kMemoryScanMaxLines) {
        // A line longer than the cap arrives in pieces, and only line feeds are counted, so the
        // pieces together still count as one line. Stopping after a line feed also never splits a
        // UTF-8 character, which the strict decoding below would reject.
        QByteArray line = file.readLine(1 << 20);
        if (line.isEmpty()) break;
        bytes += line;
        lines += line.count('\n');
    }
    file.close();
    std::optional<QString> text = decodeMemoryNoteUtf8(bytes);
    if (!text) return std::nullopt;
    QString out;
    int count = 0;
    qsizetype start = 0;
    const QString &t = *text;
    // Splits again on decoded text, since the byte loop does not see a lone CR as a line end. The
    // index runs one past the last character to flush an unfinished last line: "a\r\nb" becomes
    // "a\nb\n", while text ending in a line end gains no extra empty line.
    for (qsizetype i = 0; i <= t.size() && count < kMemoryScanMaxLines; ++i) {
        const bool atEnd = i == t.size();
        if (!atEnd && t.at(i) != u'\n' && t.at(i) != u'\r') continue;
        if (atEnd && start == i) break;
        out += t.mid(start, i - start) + QLatin1Char('\n');
        ++count;
        if (!atEnd && t.at(i) == u'\r' && i + 1 < t.size() && t.at(i + 1) == u'\n') ++i;
        start = i + 1;
    }
    return out;
}

// Creates the folder if needed, and a failure there is thrown to the caller. Failures inside the
// loop cost only the one note: for example, frontmatter whose closing fence lies beyond the
// scanned lines makes the parser throw, and the note is missing from the result.
QList<MemoryHeader> MemoryLocalDataSource::scanHeaders(MemoryScope scope) {
    const QString dir = MemoryPaths::ensureScopeDir(scope, _projectId, _userId);
    QList<MemoryHeader> headers;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : entries) {
        // Links are not followed: a note is a plain file of the folder.
        if (info.isSymLink() || !info.isFile()) continue;
        const QString name = info.fileName();
        if (!name.endsWith(QLatin1String(".md")) || name == QLatin1String("MEMORY.md")) continue;
        try {
            const std::optional<QString> head = _readFrontmatterLines(info.filePath());
            if (!head) continue;
            const ParsedMemoryFile parsed = parseMemoryFile(*head);
            MemoryHeader header;
            header.slug = name.left(name.size() - 3);
            header.scope = scope;
            header.type = parseMemoryType(parsed.frontmatter.type);
            header.description = parsed.frontmatter.description;
            header.mtime = info.lastModified();
            header.appliesTo = appliesToParse(parsed.frontmatter.appliesTo);
            headers.append(header);
        } catch (const std::exception &) {
            // Unreadable or not a note: left out without a word.
        }
    }
    // Newest first, and sorted before the cap, so that the oldest notes are the ones dropped.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const MemoryHeader &a, const MemoryHeader &b) { return a.mtime > b.mtime; });
    if (headers.size() > kMemoryScanMaxNotes) headers.resize(kMemoryScanMaxNotes);
    return headers;
}

// None means only that the file does not exist; an unreadable file or a malformed note throws.
// Invalid UTF-8 is replaced by substitute characters here, whereas scanHeaders leaves such a note
// out.
std::optional<MemoryEntry> MemoryLocalDataSource::read(MemoryScope scope, const QString &slug) {
    const QString path = MemoryPaths::memoryFile(scope, slug, _projectId, _userId);
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) throw StateError(QStringLiteral("Cannot read ") + path);
    const ParsedMemoryFile parsed = parseMemoryFile(QString::fromUtf8(*bytes));
    MemoryEntry entry;
    entry.slug = slug;
    entry.scope = scope;
    entry.type = parseMemoryType(parsed.frontmatter.type);
    entry.description = parsed.frontmatter.description;
    entry.body = parsed.body;
    entry.mtime = info.lastModified();
    entry.appliesTo = appliesToParse(parsed.frontmatter.appliesTo);
    return entry;
}

void MemoryLocalDataSource::write(const MemoryEntry &entry) {
    const QString path = MemoryPaths::memoryFile(entry.scope, entry.slug, _projectId, _userId);
    // A missing scope leaves out the applies-to line. A missing type is written as an empty value,
    // which the parser reads back as absent.
    const std::optional<QString> applies = entry.appliesTo ? std::optional<QString>(entry.appliesTo->wire()) : std::nullopt;
    writeNoteFile(path, serializeMemoryFile(applies, entry.body, entry.description, entry.slug,
                                            entry.type ? memoryTypeName(*entry.type) : QString()));
    // A valid time in the entry replaces the one the write just gave the file. This has to happen
    // before the rebuild, because the index order follows the file times. A failure to set it is
    // ignored.
    if (entry.mtime.isValid()) {
        QFile file(path);
        if (file.open(QIODevice::ReadWrite)) file.setFileTime(entry.mtime, QFileDevice::FileModificationTime);
    }
    rebuildIndex(entry.scope);
}

// Removing a note that does not exist is no error, and the index is rebuilt all the same.
void MemoryLocalDataSource::remove(MemoryScope scope, const QString &slug) {
    const QString path = MemoryPaths::memoryFile(scope, slug, _projectId, _userId);
    if (QFileInfo::exists(path) && !QFile::remove(path)) throw StateError(QStringLiteral("Cannot delete ") + path);
    rebuildIndex(scope);
}

void MemoryLocalDataSource::rebuildIndex(MemoryScope scope) {
    const std::optional<DeviceIdentity> device = _device();
    QList<MemoryHeader> visible;
    // The device filter runs after the scan's cap, so notes of other devices also take up places
    // among the 200.
    for (const MemoryHeader &header : scanHeaders(scope))
        if (appliesToVisibleOn(header.appliesTo, device)) visible.append(header);
    writeNoteFile(MemoryPaths::indexFile(scope, _projectId, _userId), buildIndex(visible));
}

// Returns the index as it lies on disk, without rebuilding it. Only the returned copy is cut; the
// file keeps its full length.
std::optional<QString> MemoryLocalDataSource::readIndex(MemoryScope scope) {
    const QString path = MemoryPaths::indexFile(scope, _projectId, _userId);
    if (!QFileInfo::exists(path)) return std::nullopt;
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) throw StateError(QStringLiteral("Cannot read ") + path);
    return truncateIndex(QString::fromUtf8(*bytes)).text;
}

// Uses scopeDir rather than memoryFile, so asking for a path does not create the folder.
QString MemoryLocalDataSource::notePath(MemoryScope scope, const QString &slug) const {
    return MemoryPaths::scopeDir(scope, _projectId, _userId) + QLatin1Char('/') + slug + QStringLiteral(".md");
}

}  // namespace tl
