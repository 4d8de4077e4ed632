/*
 * Searches files in process: collectFiles walks the tree and filters the entries, glob returns the
 * surviving paths, and grep reads each surviving file and tests its lines. Both work on FileEntry
 * lists that carry the modification time taken during the walk, so sorting needs no second look at
 * the disk. Neither coroutine awaits anything, so a search runs to its end in one go. Failures
 * inside them leave as exceptions through the returned task.
 */
#include "services/search/file_search_service.h"

#include "services/search/search_globs.h"
#include "utils/file_tools_sandbox.h"
#include "utils/ecma_regex.h"
#include "utils/fs_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <map>

namespace tl {

namespace {

const QStringList &vcsFolders() {
    static const QStringList names{QStringLiteral(".git"), QStringLiteral(".svn"), QStringLiteral(".hg"),
                                   QStringLiteral(".bzr"), QStringLiteral(".jj"), QStringLiteral(".sl")};
    return names;
}

struct FileEntry {
    QString path;
    qint64 mtimeMs = 0;
};

// One .gitignore line turned into a regular expression over the path relative to the folder of
// that file, with "/" as separator. Blank lines, comments and lines that leave nothing to match
// give no rule.
struct GitignoreRule {
    QRegularExpression regex;
    bool negated = false;
    bool dirOnly = false;

    static std::optional<GitignoreRule> tryParse(QString line) {
        // Trimming also removes the "\r" that a file with "\r\n" line ends leaves after the split
        // at "\n".
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) return std::nullopt;
        GitignoreRule rule;
        if (line.startsWith(u'!')) {
            rule.negated = true;
            line = line.mid(1).trimmed();
            if (line.isEmpty()) return std::nullopt;
        }
        // The trailing slash has to go before the test for inner slashes below: "build/" then
        // still matches at any depth, while "/build/" is anchored.
        if (line.endsWith(u'/')) {
            rule.dirOnly = true;
            line.chop(1);
        }
        bool anchored = false;
        if (line.startsWith(u'/')) {
            anchored = true;
            line = line.mid(1);
        }
        if (line.isEmpty()) return std::nullopt;
        QString re = anchored || line.contains(u'/') ? QStringLiteral("^") : QStringLiteral("(?:^|.*/)");
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == u'*' && i + 1 < line.size() && line.at(i + 1) == u'*') {
                re += QStringLiteral(".*");
                ++i;
                if (i + 1 < line.size() && line.at(i + 1) == u'/') ++i;
            } else if (c == u'*') {
                re += QStringLiteral("[^/]*");
            } else if (c == u'?') {
                re += QStringLiteral("[^/]");
            } else if (QStringLiteral(".+^$()|\\[]{}").contains(c)) {
                // Characters special to a regular expression are escaped to stand for themselves:
                // "*.o" ends in "[^/]*\.o$" and does not match "foo".
                re += u'\\';
                re += c;
            } else {
                re += c;
            }
        }
        re += u'$';
        rule.regex = QRegularExpression(re);
        if (!rule.regex.isValid()) return std::nullopt;
        return rule;
    }
};

struct GitignoreMatcher {
    std::vector<GitignoreRule> rules;

    static GitignoreMatcher load(const QString &folder) {
        GitignoreMatcher m;
        QFile file(QDir(folder).filePath(QStringLiteral(".gitignore")));
        // A missing or unreadable .gitignore leaves the rule list empty, so nothing is ignored.
        if (!file.open(QIODevice::ReadOnly)) return m;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n'))
            if (auto rule = GitignoreRule::tryParse(line)) m.rules.push_back(std::move(*rule));
        return m;
    }

    // The last matching rule wins, so the order of the file's lines must be kept. With "*.log"
    // followed by "!keep.log", the path "keep.log" is first ignored and then taken back.
    bool ignored(const QString &relPath, bool isDir) const {
        bool out = false;
        for (const GitignoreRule &r : rules) {
            if (r.dirOnly && !isDir) continue;
            if (r.regex.match(relPath).hasMatch()) out = !r.negated;
        }
        return out;
    }
};

// State of one walk: the filters, fixed before it starts, and the files gathered so far.
// collectFiles fills it by position, so the order of the fields must match the initialiser there.
struct Collector {
    QString root;
    std::vector<GlobMatcher> includes;
    std::optional<GlobMatcher> type;
    PathExclusion exclusion;
    std::optional<qint64> cutoff;
    AbortSignalPtr signal;
    GitignoreMatcher gitignore;
    QList<FileEntry> files;

    // With include globs present, one match is enough; the type glob must match in addition. A
    // matcher marked basenameOnly sees just the file name, the others the path relative to the
    // root.
    bool accepts(const QString &name, const QString &rel) const {
        const auto test = [&](const GlobMatcher &m) { return m.matches(m.basenameOnly() ? name : rel); };
        if (!includes.empty() && std::none_of(includes.begin(), includes.end(), test)) return false;
        if (type && !test(*type)) return false;
        return true;
    }

    void addIfFresh(const QFileInfo &info) {
        const QDateTime t = info.lastModified();
        // The cutoff and the sorting both need a time, so an entry without a valid one is left
        // out. A file exactly at the cutoff is kept.
        if (!t.isValid()) return;
        const qint64 ms = t.toMSecsSinceEpoch();
        if (cutoff && ms < *cutoff) return;
        files << FileEntry{info.filePath(), ms};
    }

    // Returns false when the walk was aborted.
    bool walk(const QString &folder) {
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            // Checked before every entry; the false passes up through all levels of the recursion,
            // and files gathered until then stay in the list.
            if (signal && signal->aborted()) return false;
            const QString rel = FsPaths::toPosix(QDir(root).relativeFilePath(entry.filePath()));
            bool vcs = false;
            // Whole path segments are compared, so ".git" is skipped while ".github" is walked.
            for (const QString &segment : rel.split(u'/'))
                if (vcsFolders().contains(segment)) vcs = true;
            // Skipping symbolic links keeps the recursion from running in circles or leaving the
            // root through a link.
            if (vcs || entry.isSymLink()) continue;
            if (entry.isDir()) {
                // An ignored folder is not entered at all, so a later "!" rule for a file inside
                // it has no effect.
                if (gitignore.ignored(rel, true)) continue;
                if (exclusion.isExcluded(entry.filePath())) continue;
                if (!walk(entry.filePath())) return false;
                continue;
            }
            // Leaves out entries such as pipes and sockets, whose reading could block.
            if (!entry.isFile()) continue;
            if (gitignore.ignored(rel, false) || exclusion.isExcluded(entry.filePath()) ||
                FileToolsSandbox::hasBinaryExtension(entry.filePath()))
                continue;
            if (!accepts(entry.fileName(), rel)) continue;
            addIfFresh(entry);
        }
        return true;
    }
};

// The root may be a folder or a single file. A single file goes through the ignore, exclusion,
// extension and glob checks too, with its bare name as relative path and the .gitignore of its
// parent folder. A root that does not exist gives an empty list, not an error.
QList<FileEntry> collectFiles(const QStringList &excludeGlobs, const QStringList &includeGlobs, const QString &root,
                              const AbortSignalPtr &signal, std::optional<qint64> cutoff,
                              const std::optional<QString> &typeGlob) {
    const QFileInfo rootInfo(root);
    if (!rootInfo.exists()) return {};
    Collector c{root, {}, std::nullopt, PathExclusion(excludeGlobs), cutoff, signal, {}, {}};
    for (const QString &g : includeGlobs) c.includes.emplace_back(g);
    if (typeGlob) c.type.emplace(*typeGlob);
    if (rootInfo.isDir()) {
        c.gitignore = GitignoreMatcher::load(root);
        c.walk(root);
    } else {
        c.gitignore = GitignoreMatcher::load(rootInfo.absolutePath());
        if (c.gitignore.ignored(rootInfo.fileName(), false) || c.exclusion.isExcluded(root) ||
            FileToolsSandbox::hasBinaryExtension(root) || !c.accepts(rootInfo.fileName(), rootInfo.fileName()))
            return {};
        c.addIfFresh(rootInfo);
    }
    return c.files;
}

// The file's lines decoded as strict UTF-8, split at "\n", "\r\n" or "\r".
QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw GrepError(QStringLiteral("cannot open ") + path + QStringLiteral(": ") + file.errorString());
    // Stateless makes a sequence cut off at the end of the file count as an error instead of being
    // held back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode returns a lazy result, and storing it as QString is what runs the conversion;
    // hasError means something only after that.
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError()) throw GrepError(QStringLiteral("cannot decode ") + path + QStringLiteral(" as UTF-8"));
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r') {
            lines << text.mid(start, i - start);
            // Steps over the "\n" of a "\r\n" pair so it does not end a second, empty line.
            // "a\r\nb\n" gives "a" and "b": the last start is 5, equal to the size, so no empty
            // line follows a final line break.
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines << text.mid(start);
    return lines;
}

// Cuts at 500 UTF-16 units and says how many were dropped: a line of 620 keeps 500 and ends with
// "…[truncated 120 chars]".
QString truncateLine(const QString &line) {
    if (line.size() <= 500) return line;
    return line.left(500) + QStringLiteral("…[truncated ") + QString::number(line.size() - 500) + QStringLiteral(" chars]");
}

// Without the path tiebreak, files of equal time keep the order of the walk, because the sort is
// stable.
void sortNewestFirst(QList<FileEntry> &files, bool pathTiebreak) {
    std::stable_sort(files.begin(), files.end(), [pathTiebreak](const FileEntry &a, const FileEntry &b) {
        if (a.mtimeMs != b.mtimeMs) return a.mtimeMs > b.mtimeMs;
        return pathTiebreak && a.path < b.path;
    });
}

}  // namespace

std::optional<QString> FileSearchService::typeGlob(const QString &type) {
    static const std::map<QString, QString> table{
        {QStringLiteral("js"), QStringLiteral("*.{js,jsx,mjs,cjs}")}, {QStringLiteral("jsx"), QStringLiteral("*.{jsx,js}")},
        {QStringLiteral("py"), QStringLiteral("*.{py,pyi}")},         {QStringLiteral("python"), QStringLiteral("*.{py,pyi}")},
        {QStringLiteral("dart"), QStringLiteral("*.dart")},           {QStringLiteral("ts"), QStringLiteral("*.{ts,tsx}")},
        {QStringLiteral("typescript"), QStringLiteral("*.{ts,tsx}")}, {QStringLiteral("tsx"), QStringLiteral("*.{tsx,ts}")},
        {QStringLiteral("rust"), QStringLiteral("*.rs")},             {QStringLiteral("go"), QStringLiteral("*.go")},
        {QStringLiteral("java"), QStringLiteral("*.java")},           {QStringLiteral("c"), QStringLiteral("*.{c,h}")},
        {QStringLiteral("cpp"), QStringLiteral("*.{cc,cpp,cxx,h,hpp}")}, {QStringLiteral("csharp"), QStringLiteral("*.cs")},
        {QStringLiteral("swift"), QStringLiteral("*.swift")},         {QStringLiteral("kotlin"), QStringLiteral("*.{kt,kts}")},
        {QStringLiteral("ruby"), QStringLiteral("*.rb")},             {QStringLiteral("php"), QStringLiteral("*.php")},
        {QStringLiteral("sh"), QStringLiteral("*.{sh,bash}")},        {QStringLiteral("json"), QStringLiteral("*.json")},
        {QStringLiteral("yaml"), QStringLiteral("*.{yaml,yml}")},     {QStringLiteral("toml"), QStringLiteral("*.toml")},
        {QStringLiteral("html"), QStringLiteral("*.{html,htm}")},     {QStringLiteral("css"), QStringLiteral("*.css")},
        {QStringLiteral("scss"), QStringLiteral("*.scss")},           {QStringLiteral("md"), QStringLiteral("*.md")},
        {QStringLiteral("markdown"), QStringLiteral("*.md")},         {QStringLiteral("txt"), QStringLiteral("*.txt")},
        {QStringLiteral("sql"), QStringLiteral("*.sql")},             {QStringLiteral("xml"), QStringLiteral("*.xml")},
    };
    // The lookup is exact and case-sensitive: "py" is found, "PY" is not.
    const auto it = table.find(type);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

QString FileSearchService::truncateTotalIfNeeded(const QString &text) {
    if (text.size() <= 20000) return text;
    // The note comes on top of the 20,000 characters, so a cut text ends up slightly longer than
    // the limit.
    return text.left(20000) + QStringLiteral("\n\n[truncated ") + QString::number(text.size() - 20000) +
           QStringLiteral(" chars — narrow your pattern / use offset]");
}

QCoro::Task<GlobResult> FileSearchService::glob(GlobRequest request) {
    FileToolsSandbox::appDataRootPathSync();  // throws the state error before start-up prepared it
    QString path = request.path;
    QString pattern = request.pattern;
    // An absolute pattern brings its own folder: the base split off it replaces request.path, and
    // the rest is matched below that base. An empty base leaves both as requested.
    if (FsPaths::isAbsolute(pattern)) {
        const auto [base, rest] = extractGlobBaseDirectory(pattern);
        if (!base.isEmpty()) {
            path = base;
            pattern = rest;
        }
    }
    QList<FileEntry> files = collectFiles(request.excludeGlobs, normalizeSearchGlob(pattern, request.cwd, path), path,
                                          request.signal, std::nullopt, std::nullopt);
    sortNewestFirst(files, false);
    GlobResult result;
    // The cut comes after sorting, so the newest files survive it. Exactly kGlobResultCap files do
    // not count as truncated.
    if (files.size() > kGlobResultCap) {
        files = files.mid(0, kGlobResultCap);
        result.truncated = true;
    }
    for (const FileEntry &f : files) result.files << FsPaths::relativizeForDisplay(FsPaths::normalize(f.path), request.cwd);
    co_return result;
}

// Bad arguments are refused before the disk is touched. The candidate files are collected once,
// then one of three branches builds the result for the output mode; the last one, for matching
// lines with context, takes whatever mode the first two do not.
QCoro::Task<GrepResult> FileSearchService::grep(GrepRequest request) {
    FileToolsSandbox::appDataRootPathSync();
    if (request.offset < 0) throw ArgumentError(QStringLiteral("offset must not be negative"));
    if (request.headLimit && *request.headLimit < 0) throw ArgumentError(QStringLiteral("head_limit must not be negative"));
    const QString cwd = request.cwd.isEmpty() ? request.path : request.cwd;
    QStringList includeGlobs;
    if (request.glob)
        for (const QString &piece : splitGlobPatterns(*request.glob)) includeGlobs << normalizeSearchGlob(piece, cwd, request.path);
    const std::optional<QString> type = request.type ? typeGlob(*request.type) : std::nullopt;
    std::optional<qint64> cutoff;
    // The count is taken as milliseconds: 60,000 keeps files changed within the last minute.
    if (request.modifiedWithin) cutoff = QDateTime::currentMSecsSinceEpoch() - request.modifiedWithin->count();
    QList<FileEntry> files = request.path.isEmpty()
                                 ? QList<FileEntry>{}
                                 : collectFiles(request.excludeGlobs, includeGlobs, request.path, request.signal, cutoff, type);

    EcmaRegexFlags flags;
    flags.ignoreCase = request.caseInsensitive;
    flags.multiline = request.multiline;
    flags.dotAll = request.multiline;
    const EcmaRegex regex(request.pattern, flags);
    // Checked whether or not files were found, so a bad pattern is reported even for an empty
    // folder.
    if (!regex.isValid()) throw GrepError(QStringLiteral("invalid regex: ") + regex.errorString());

    GrepResult result;
    result.mode = request.outputMode;
    if (request.offset >= 1) result.appliedOffset = request.offset;
    // A file that cannot be read or decoded does not stop the loop. The first such error is kept
    // and thrown after all files were tried, so the caller then gets no partial result.
    std::optional<GrepError> firstError;
    const auto display = [&](const QString &path) { return FsPaths::relativizeForDisplay(FsPaths::normalize(path), cwd); };

    if (request.outputMode == GrepOutputMode::filesWithMatches) {
        QList<FileEntry> matching;
        for (const FileEntry &f : files) {
            try {
                const QStringList lines = readLines(f.path);
                if (std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return regex.test(l); })) matching << f;
            } catch (const GrepError &e) {
                if (!firstError) firstError = e;
            }
        }
        if (firstError) throw *firstError;
        // The path tiebreak gives files of equal time a fixed order, which keeps pages taken with
        // different offsets consistent.
        sortNewestFirst(matching, true);
        const PagedResult<FileEntry> page = applyHeadLimit(matching, request.headLimit, request.offset);
        for (const FileEntry &f : page.items) result.filenames << display(f.path);
        // Counts the files on this page, whereas count mode reports all files with matches.
        result.numFiles = page.items.size();
        result.appliedLimit = page.appliedLimit;
        co_return result;
    }

    if (request.outputMode == GrepOutputMode::count) {
        struct Row {
            FileEntry file;
            qint64 count;
        };
        QList<Row> rows;
        for (const FileEntry &f : files) {
            try {
                const QStringList lines = readLines(f.path);
                // Counts matching lines, not occurrences: a line with two hits adds one.
                const qint64 n = std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return regex.test(l); });
                if (n > 0) rows << Row{f, n};
            } catch (const GrepError &e) {
                if (!firstError) firstError = e;
            }
        }
        if (firstError) throw *firstError;
        std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.file.mtimeMs > b.file.mtimeMs; });
        QStringList lines;
        qint64 total = 0;
        for (const Row &r : rows) {
            total += r.count;
            lines << display(r.file.path) + u':' + QString::number(r.count);
        }
        const PagedResult<QString> page = applyHeadLimit(lines, request.headLimit, request.offset);
        result.content = page.items.join(u'\n');
        // Both totals cover every row, including those the page leaves out.
        result.numFiles = rows.size();
        result.numMatches = total;
        result.appliedLimit = page.appliedLimit;
        co_return result;
    }

    QStringList out;
    for (const FileEntry &f : files) {
        try {
            const QStringList lines = readLines(f.path);
            const QString shown = display(f.path);
            const auto push = [&](qint64 number, const QString &text, bool match) {
                const QString sep = match ? QStringLiteral(":") : QStringLiteral("-");
                out << (request.showLineNumbers ? shown + sep + QString::number(number) + sep + text : shown + sep + text);
            };
            QList<std::pair<qint64, QString>> before;
            int after = 0;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const bool hit = regex.test(lines.at(i));
                // Only the displayed text is cut; the test above saw the full line, so a hit
                // beyond character 500 still counts.
                const QString text = truncateLine(lines.at(i));
                if (hit) {
                    for (const auto &[n, t] : before) push(n, t, false);
                    before.clear();
                    push(i + 1, text, true);
                    after = request.contextAfter;
                } else if (after > 0) {
                    // A line shown as trailing context does not enter the buffer, or the next hit
                    // would show it again.
                    push(i + 1, text, false);
                    --after;
                } else if (request.contextBefore > 0) {
                    before.append({i + 1, text});
                    if (before.size() > request.contextBefore) before.removeFirst();
                }
            }
        } catch (const GrepError &e) {
            if (!firstError) firstError = e;
        }
    }
    if (firstError) throw *firstError;
    // Offset and limit count output lines, context included, not matches.
    const PagedResult<QString> page = applyHeadLimit(out, request.headLimit, request.offset);
    result.content = truncateTotalIfNeeded(page.items.join(u'\n'));
    result.numFiles = 0;
    // Taken from the page before the character cut, so it may exceed the lines left in content.
    result.numLines = page.items.size();
    result.appliedLimit = page.appliedLimit;
    co_return result;
}

}  // namespace tl
