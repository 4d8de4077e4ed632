/*
 * Gathers instruction files from the application data folder into one text, from the global level
 * through the user and the project to the private project file. Each file is decoded, freed of
 * frontmatter and HTML comments, and searched for "@path" references, which are loaded
 * recursively. load() builds this text once and keeps it until invalidate(). Rule files whose
 * frontmatter names path globs are left out of it and collected while load() reads, so
 * loadConditionalRules() has something to match only after a load.
 */
#include "prompts/instructions/tl_instructions_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/gitignore_matcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/yaml_budget.h"

namespace tl {

namespace {

// The entry file has depth 0, so a chain of five files is loaded and the sixth is ignored.
constexpr int kMaxInstructionIncludeDepth = 5;

// Lower-case extensions without the dot; a file with another extension is not taken as
// instructions. The set is built on first use.
const QSet<QString> &instructionTextExtensions() {
    static const QSet<QString> extensions = [] {
        const char *list[] = {
            "md",   "txt",   "text",  "json",  "yaml",     "yml",    "toml",  "xml",   "csv",   "html",  "htm",
            "css",  "scss",  "sass",  "less",  "js",       "ts",     "tsx",   "jsx",   "mjs",   "cjs",   "mts",
            "cts",  "py",    "pyi",   "pyw",   "rb",       "erb",    "rake",  "go",    "rs",    "java",  "kt",
            "kts",  "scala", "c",     "cpp",   "cc",       "cxx",    "h",     "hpp",   "hxx",   "cs",    "swift",
            "sh",   "bash",  "zsh",   "fish",  "ps1",      "bat",    "cmd",   "env",   "ini",   "cfg",   "conf",
            "config", "properties", "sql", "graphql", "gql", "proto", "vue",  "svelte", "astro", "ejs",  "hbs",
            "pug",  "jade",  "php",   "pl",    "pm",       "lua",    "r",     "dart",  "ex",    "exs",   "erl",
            "hrl",  "clj",   "cljs",  "cljc",  "edn",      "hs",     "lhs",   "elm",   "ml",    "mli",   "f",
            "f90",  "f95",   "for",   "cmake", "make",     "makefile", "gradle", "sbt", "rst",  "adoc",  "asciidoc",
            "org",  "tex",   "latex", "lock",  "log",      "diff",   "patch"};
        QSet<QString> set;
        for (const char *ext : list) set.insert(QString::fromLatin1(ext));
        return set;
    }();
    return extensions;
}

const QRegularExpression &includeReferencePattern() {
    // The "@" must stand at the start of the text or after white space, so "name@host" is no
    // reference. A blank belongs to the path when a backslash precedes it.
    static const QRegularExpression re(QStringLiteral(R"((?:^|\s)@((?:[^\s\\]|\\ )+))"));
    return re;
}
const QRegularExpression &instructionInlineCodePattern() {
    static const QRegularExpression re(QStringLiteral("`+[^`\\n]*`+"));
    return re;
}
const QRegularExpression &instructionHtmlCommentPattern() {
    // The shortest match is taken, so text between two comments survives, and a comment may span
    // lines.
    static const QRegularExpression re(QStringLiteral(R"(<!--[\s\S]*?-->)"));
    return re;
}
const QRegularExpression &instructionLeadingPunctuation() {
    static const QRegularExpression re(QStringLiteral(R"(^[#%^&*()]+)"));
    return re;
}
const QRegularExpression &instructionLeadingWordChar() {
    static const QRegularExpression re(QStringLiteral(R"(^[a-zA-Z0-9._-])"));
    return re;
}

// The fence character a line opens or closes with (after leading white space), if any.
QChar instructionFenceOf(const QString &line) {
    int i = 0;
    while (i < line.size() && line[i].isSpace()) ++i;
    const QString rest = line.mid(i);
    if (TlInstructionsLoader::runCount(rest, u'`') >= 3) return u'`';
    if (TlInstructionsLoader::runCount(rest, u'~') >= 3) return u'~';
    return QChar();
}

QString blankOutInstructionMatches(QString text, const QRegularExpression &re) {
    // The spans are collected first and then replaced by blanks of equal length, so the later
    // offsets stay valid and the text on both sides is not joined.
    auto it = re.globalMatch(text);
    QVector<QPair<qsizetype, qsizetype>> spans;
    while (it.hasNext()) {
        const auto match = it.next();
        spans.append({match.capturedStart(), match.capturedLength()});
    }
    for (const auto &[start, length] : spans) text.replace(start, length, QString(length, u' '));
    return text;
}

// YAML values that would not parse as written are quoted, as a second attempt.
QString quoteProblematicFrontmatter(const QString &text) {
    static const QRegularExpression keyLine(QStringLiteral(R"(^([a-zA-Z_-]+):\s+(.+)$)"));
    static const QRegularExpression special(QStringLiteral(R"([{}\[\]*&#!|>%@`]|: )"));
    QStringList lines = text.split(u'\n');
    for (QString &line : lines) {
        const auto match = keyLine.match(line);
        if (!match.hasMatch()) continue;
        const QString value = match.captured(2);
        const bool quoted = value.size() >= 2 && ((value.startsWith(u'"') && value.endsWith(u'"')) ||
                                                  (value.startsWith(u'\'') && value.endsWith(u'\'')));
        if (quoted || !special.match(value).hasMatch()) continue;
        QString escaped = value;
        // Backslashes are doubled before the quotes are escaped; in the other order the
        // backslashes added for the quotes would be doubled too.
        escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\")).replace(QStringLiteral("\""), QStringLiteral("\\\""));
        line = match.captured(1) + QStringLiteral(": \"") + escaped + u'"';
    }
    return lines.join(u'\n');
}

// Expands the first group and recurses for the rest: "{a,b}/{c,d}" gives "a/c", "a/d", "b/c" and
// "b/d". A pattern without a filled group comes back unchanged.
QStringList expandInstructionBraces(const QString &pattern) {
    static const QRegularExpression re(QStringLiteral(R"(^([^{]*)\{([^}]+)\}(.*)$)"));
    const auto match = re.match(pattern);
    if (!match.hasMatch()) return {pattern};
    QStringList out;
    for (const QString &alternative : match.captured(2).split(u','))
        out << expandInstructionBraces(match.captured(1) + alternative.trimmed() + match.captured(3));
    return out;
}

// Accepts a list, a nested list or one comma-separated string; other node kinds give no patterns.
QStringList splitInstructionPaths(const YAML::Node &node) {
    QStringList out;
    if (node.IsSequence()) {
        for (const YAML::Node &item : node) out << splitInstructionPaths(item);
        return out;
    }
    if (!node.IsScalar()) return out;
    const QString text = QString::fromStdString(node.Scalar());
    // Commas inside braces belong to the pattern: "src, *.{ts,tsx}" is cut into "src" and
    // "*.{ts,tsx}", and only then is the brace group expanded.
    int depth = 0;
    QString piece;
    auto flush = [&out, &piece] {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) out << expandInstructionBraces(trimmed);
        piece.clear();
    };
    for (const QChar ch : text) {
        if (ch == u'{') ++depth;
        if (ch == u'}') --depth;
        if (ch == u',' && depth == 0) {
            flush();
            continue;
        }
        piece += ch;
    }
    flush();
    return out;
}

// Tries the text as written first, so valid YAML is not altered by the quoting, and gives up when
// the quoted form fails as well.
std::optional<YAML::Node> loadInstructionYaml(const QString &text) {
    // A document that stands for more nodes than a frontmatter may is no frontmatter at all.
    const auto bounded = [](YAML::Node node) { return yamlWithinNodeBudget(node) ? std::optional(node) : std::nullopt; };
    try {
        return bounded(YAML::Load(text.toStdString()));
    } catch (const YAML::ParserException &) {
    }
    try {
        return bounded(YAML::Load(quoteProblematicFrontmatter(text).toStdString()));
    } catch (const YAML::ParserException &) {
        return std::nullopt;
    }
}

}  // namespace

QString instructionLevelDescription(const QString &level) {
    if (level == u"Managed") return QStringLiteral("the app's global instructions");
    if (level == u"User") return QStringLiteral("user's global instructions for all projects");
    if (level == u"Project") return QStringLiteral("project instructions");
    // Any level other than the three above is described as private, which covers "Local".
    return QStringLiteral("user's private project instructions");
}

TlInstructionsLoader::TlInstructionsLoader(std::function<QString()> userId, std::function<QString()> projectId,
                                           IncludeGuard includeGuard, std::function<QString()> sessionId,
                                           HookDispatcherPtr hooks)
    : _userId(std::move(userId)), _projectId(std::move(projectId)), _includeGuard(std::move(includeGuard)),
      _sessionId(std::move(sessionId)), _hooks(std::move(hooks)) {
    // _readInclude calls the guard without a check, and calling an empty std::function throws. The
    // other callbacks may stay empty, because they are tested where they are used.
    if (!_includeGuard) _includeGuard = &TlInstructionsLoader::isIncludeAllowedByDefault;
}

// A path is refused as soon as one exclude glob matches its canonical form; without globs every
// include is allowed.
bool TlInstructionsLoader::isIncludeAllowedByDefault(const QString &absolutePath) {
    const QString canonical = FsPaths::canon(absolutePath);
    for (const QString &glob : readExcludeGlobs())
        if (matchesPathGlob(glob, canonical)) return false;
    return true;
}

// An empty result is cached like any other, for instance when no user was known, and stays until
// invalidate() is called.
QCoro::Task<QString> TlInstructionsLoader::load() {
    // Copies: a returned member would be moved out of the cache.
    if (_loaded) {
        QString cached = _cached;
        co_return cached;
    }
    // Set first: a second load while this one reads gets "" rather than a second read.
    _loaded = true;
    _cached = _readAll();
    QString text = _cached;
    co_return text;
}

void TlInstructionsLoader::invalidate() {
    _loaded = false;
    _cached.clear();
    // Reading appends to this list, so a reload without clearing would hold every conditional rule
    // twice. The set of reported rules is kept, and a rule already reported is not reported again
    // after a reload.
    _conditionalRules.clear();
}

// The order of the calls below is the order of the blocks in the text: global, user, project, then
// the private project file, with the rules folder right after the main file of its level. Without
// a user id nothing is read.
QString TlInstructionsLoader::_readAll() {
    const QString userId = _userId ? _userId() : QString();
    if (userId.isEmpty()) return QString();
    const QString root = FileToolsSandbox::appDataRootPathSync();
    // Shared by all levels, so a file already pulled in by an earlier include does not appear a
    // second time.
    QSet<QString> visited;
    std::vector<InstructionFile> files;
    auto append = [&files](std::vector<InstructionFile> more) {
        for (InstructionFile &file : more) files.push_back(std::move(file));
    };
    const QString userDir = FileToolsSandbox::userDirRelative(userId);
    const QString managed = QStringLiteral("Managed");
    const QString user = QStringLiteral("User");
    append(_loadEntry({QStringLiteral("INSTRUCTIONS.md"), FsPaths::join(root, QStringLiteral("INSTRUCTIONS.md")), managed}, visited));
    append(_loadRulesDir(FsPaths::join(root, QStringLiteral("rules")), QStringLiteral("rules"), managed, visited));
    append(_loadEntry({userDir + QStringLiteral("/INSTRUCTIONS.md"),
                       FsPaths::join(FsPaths::join(root, userDir), QStringLiteral("INSTRUCTIONS.md")), user},
                      visited));
    append(_loadRulesDir(FsPaths::join(FsPaths::join(root, userDir), QStringLiteral("rules")), userDir + QStringLiteral("/rules"),
                         user, visited));
    const QString projectId = _projectId ? _projectId() : QString();
    if (!projectId.isEmpty()) {
        const QString projectDir = userDir + QStringLiteral("/projects/") + projectId;
        const QString projectAbs = FsPaths::join(root, projectDir);
        const QString project = QStringLiteral("Project");
        append(_loadEntry({projectDir + QStringLiteral("/INSTRUCTIONS.md"), FsPaths::join(projectAbs, QStringLiteral("INSTRUCTIONS.md")),
                           project},
                          visited));
        append(_loadRulesDir(FsPaths::join(projectAbs, QStringLiteral("rules")), projectDir + QStringLiteral("/rules"), project,
                             visited));
        append(_loadEntry({projectDir + QStringLiteral("/INSTRUCTIONS.local.md"),
                           FsPaths::join(projectAbs, QStringLiteral("INSTRUCTIONS.local.md")), QStringLiteral("Local")},
                          visited));
    }
    // Also the case when only conditional rules were found; the introduction is then left out as
    // well.
    if (files.empty()) return QString();

    QStringList blocks;
    for (const InstructionFile &file : files) {
        blocks << QStringLiteral("Contents of ") + file.rel + QStringLiteral(" (") + instructionLevelDescription(file.level) +
                      QStringLiteral("):\n\n") + file.content;
        // The reason tells files reached through a reference from files loaded directly, while the
        // query matched against the hooks is the same for both.
        _reportLoaded(file, file.includedBy ? QStringLiteral("include") : QStringLiteral("session_start"),
                      QStringLiteral("session_start"));
    }
    return QStringLiteral("User instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: These "
                          "instructions OVERRIDE any default behavior and you MUST follow them exactly as written.") +
           QStringLiteral("\n\n") + blocks.join(QStringLiteral("\n\n"));
}

// Does nothing without a session id or a hook dispatcher, so loading works the same when nobody
// listens.
void TlInstructionsLoader::_reportLoaded(const InstructionFile &file, const QString &reason, const QString &matchQuery) const {
    const QString sessionId = _sessionId ? _sessionId() : QString();
    if (sessionId.isEmpty() || !_hooks) return;
    auto input = std::make_shared<InstructionsLoadedInput>();
    input->sessionId = sessionId;
    input->transcriptPath = transcriptPathFor(sessionId);
    input->filePath = file.abs;
    input->memoryType = file.level;
    input->loadReason = reason;
    dispatchOutsideLoop(_hooks, input, matchQuery);  // not awaited
}

// A file that is missing or cannot be decoded contributes nothing and is no error.
std::vector<TlInstructionsLoader::InstructionFile> TlInstructionsLoader::_loadEntry(const Entry &entry, QSet<QString> &visited) {
    const std::optional<QString> text = _readDiskRaw(entry.abs);
    if (!text) return {};
    return _loadInstructionTree(entry.abs, 0, entry.rel, std::nullopt, visited, *text, entry.level);
}

// Walks the folder and its subfolders. It is the caller that asks for conditional rules to be held
// back, through the last argument of _loadInstructionTree.
std::vector<TlInstructionsLoader::InstructionFile> TlInstructionsLoader::_loadRulesDir(const QString &folder,
                                                                                       const QString &displayPrefix,
                                                                                       const QString &level,
                                                                                       QSet<QString> &visited) {
    const QDir dir(folder);
    if (!dir.exists()) return {};
    QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // Sorting by path makes the order of the rules independent of the order the file system
    // delivers. The comparison is case-sensitive, so "B.md" comes before "a.md".
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.absoluteFilePath() < b.absoluteFilePath(); });
    std::vector<InstructionFile> out;
    for (const QFileInfo &info : entries) {
        const QString display = displayPrefix + QDir::separator() + info.fileName();
        if (info.isDir()) {
            for (InstructionFile &file : _loadRulesDir(info.absoluteFilePath(), display, level, visited)) out.push_back(std::move(file));
            continue;
        }
        // The ending is compared with case, so "RULES.MD" is skipped.
        if (!info.fileName().endsWith(QStringLiteral(".md"))) continue;
        const std::optional<QString> text = _readDiskRaw(info.absoluteFilePath());
        if (!text) continue;
        for (InstructionFile &file :
             _loadInstructionTree(info.absoluteFilePath(), 0, display, std::nullopt, visited, *text, level, true))
            out.push_back(std::move(file));
    }
    return out;
}

// The guard is asked before the file is touched. It applies to referenced files; entry files and
// rule files are read without it.
std::optional<QString> TlInstructionsLoader::_readInclude(const QString &path) const {
    if (!_includeGuard(path)) {
        logLine(QStringLiteral("[instructions] include skipped, the file may not be read: ") + path);
        return std::nullopt;
    }
    return _readDiskRaw(path);
}

// Returns the file followed by everything it includes, depth first, or an empty list when the file
// is held back as a conditional rule.
std::vector<TlInstructionsLoader::InstructionFile> TlInstructionsLoader::_loadInstructionTree(
    const QString &path, int depth, const QString &displayName, const std::optional<QString> &includer,
    QSet<QString> &visited, const QString &text, const QString &level, bool skipConditional) {
    const QString key = FsPaths::normalize(path);
    // Ends cycles: if A includes B and B includes A, the second A is found in the set. A path
    // refused for its depth is not added, so a shorter chain can still load it.
    if (visited.contains(key) || depth >= kMaxInstructionIncludeDepth) return {};
    // Must happen before the includes are followed, or a file that refers to itself would be
    // loaded again down to the depth limit.
    visited.insert(key);
    const std::optional<Parsed> parsed = _parseInstructionContent(text, path);
    if (!parsed) return {};

    std::vector<InstructionFile> included;
    for (const QString &include : parsed->includes) {
        const std::optional<QString> includeText = _readInclude(include);
        if (!includeText) continue;
        // An included file is shown under its full path, takes over the level of the file that
        // names it and records that file as its includer.
        for (InstructionFile &file : _loadInstructionTree(include, depth + 1, include, path, visited, *includeText, level))
            included.push_back(std::move(file));
    }

    InstructionFile self{displayName, path, level, parsed->body, includer, parsed->globs};
    // Without skipConditional a file is loaded at once even if it has globs; they are then just
    // carried along.
    if (!skipConditional || !parsed->globs) {
        std::vector<InstructionFile> out{self};
        for (InstructionFile &file : included) out.push_back(std::move(file));
        return out;
    }
    // A conditional rule carries its includes inside its own text and waits for a matching file.
    for (const InstructionFile &file : included) {
        if (file.content.isEmpty()) continue;
        if (!self.content.isEmpty()) self.content += QStringLiteral("\n\n");
        self.content += file.content;
    }
    _conditionalRules.push_back(std::move(self));
    // The rule is now in _conditionalRules, and the empty result keeps it out of the text of
    // load().
    return {};
}

// Nothing is returned for a missing file, one that cannot be opened or one with invalid UTF-8; an
// empty file gives an empty string instead.
std::optional<QString> TlInstructionsLoader::_readDiskRaw(const QString &path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    // decode() does its work when its result is converted to QString, so the explicit type
    // matters: with auto the error check below would run before any decoding.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// No value means that the file applies without condition; this covers absent or unusable
// frontmatter and a missing "paths" key.
std::optional<QStringList> TlInstructionsLoader::_globsOfFrontmatter(const QString &frontmatter) {
    if (frontmatter.trimmed().isEmpty()) return std::nullopt;
    const std::optional<YAML::Node> root = loadInstructionYaml(frontmatter);
    if (!root || !root->IsMap()) return std::nullopt;
    const YAML::Node paths = (*root)["paths"];
    if (!paths || paths.IsNull()) return std::nullopt;
    QStringList globs;
    for (QString pattern : splitInstructionPaths(paths)) {
        if (pattern.endsWith(QStringLiteral("/**"))) pattern.chop(3);
        if (!pattern.isEmpty()) globs << pattern;
    }
    // Patterns that are all "**" restrict nothing, so the file counts as unconditional. If another
    // pattern stands beside "**", the globs are kept.
    if (globs.isEmpty() || std::all_of(globs.begin(), globs.end(), [](const QString &g) { return g == u"**"; }))
        return std::nullopt;
    return globs;
}

// Gives nothing for an extension outside the list or when no text is left after stripping; such a
// file's includes are not followed either.
std::optional<TlInstructionsLoader::Parsed> TlInstructionsLoader::_parseInstructionContent(const QString &text,
                                                                                           const QString &path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot at the start does not begin an extension, so ".env" counts as having none and is
    // accepted, like "Makefile".
    const QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    if (!extension.isEmpty() && !instructionTextExtensions().contains(extension)) return std::nullopt;

    QString normalised = text;
    // The frontmatter markers and the line-based steps below expect plain line feeds.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString body = normalised;
    QString frontmatter;
    if (normalised.startsWith(QStringLiteral("---\n"))) {
        // For the lines "---", "paths: src", "---" and "Body", the closing marker is found at 14:
        // the frontmatter is the 10 characters from 4, and the body starts at 19, after the line
        // break at 18. Without a closing marker the whole text stays the body.
        const qsizetype end = normalised.indexOf(QStringLiteral("\n---"), 4);
        if (end >= 0) {
            frontmatter = normalised.mid(4, end - 4);
            qsizetype start = end + 4;
            if (start < normalised.size() && normalised[start] == u'\n') ++start;
            body = normalised.mid(start);
        }
    }
    Parsed parsed;
    parsed.globs = _globsOfFrontmatter(frontmatter);
    // Comments are removed before the references are collected, so a reference inside a removed
    // comment is not followed.
    parsed.body = stripHtmlComments(body).trimmed();
    if (parsed.body.isEmpty()) return std::nullopt;
    // Relative references are resolved against the folder of the file that contains them.
    parsed.includes = extractIncludePaths(parsed.body, QFileInfo(path).absolutePath());
    return parsed;
}

QStringList TlInstructionsLoader::extractIncludePaths(const QString &text, const QString &baseDir) {
    // Masking replaces code and comments with blanks, so an "@" in an example or a code block
    // loads nothing.
    const QString masked = _maskNonText(text);
    QStringList out;
    auto it = includeReferencePattern().globalMatch(masked);
    while (it.hasNext()) {
        QString reference = it.next().captured(1);
        // A section mark is cut off: "docs/a.md#setup" loads "docs/a.md". A reference that begins
        // with "#" becomes empty and is skipped.
        const qsizetype hash = reference.indexOf(u'#');
        if (hash >= 0) reference.truncate(hash);
        if (reference.isEmpty()) continue;
        reference.replace(QStringLiteral("\\ "), QStringLiteral(" "));
        if (!_isValidIncludePath(reference)) continue;
        const QString resolved = _resolveIncludePath(reference, baseDir);
        // Paths are compared after resolving, so two spellings that resolve to the same path are
        // listed once, at their first place.
        if (!out.contains(resolved)) out << resolved;
    }
    return out;
}

// Accepts "./a", "~/a", "/a" and names such as "notes.md" or "../a", but not a lone "/". A mention
// such as "@team" passes as well and is dropped later if no such file can be read.
bool TlInstructionsLoader::_isValidIncludePath(const QString &reference) {
    if (reference.startsWith(QStringLiteral("./")) || reference.startsWith(QStringLiteral("~/"))) return true;
    if (reference.startsWith(u'/') && reference != u"/") return true;
    if (reference.startsWith(u'@') || instructionLeadingPunctuation().match(reference).hasMatch()) return false;
    return instructionLeadingWordChar().match(reference).hasMatch();
}

QString TlInstructionsLoader::_resolveIncludePath(const QString &reference, const QString &baseDir) {
    const QString trimmed = reference.trimmed();
    QString path;
    if (trimmed == u"~")
        path = _homeDir();
    else if (trimmed.startsWith(QStringLiteral("~/")))
        path = FsPaths::join(_homeDir(), trimmed.mid(2));
    else if (QDir::isAbsolutePath(trimmed))
        path = trimmed;
    else
        path = FsPaths::join(baseDir, trimmed);
    return FsPaths::normalize(path);
}

QString TlInstructionsLoader::_homeDir() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) return home;
    // The fallback is the variable that holds the profile folder on Windows.
    return qEnvironmentVariable("USERPROFILE");
}

// Counts how often the character is repeated at the very start: three for a line that opens with
// three backticks and a language name.
int TlInstructionsLoader::runCount(const QString &text, QChar ch) {
    int count = 0;
    while (count < text.size() && text[count] == ch) ++count;
    return count;
}

// Keeps the number of lines and the length of each, and turns what is not prose into blanks.
QString TlInstructionsLoader::_maskNonText(const QString &text) {
    QStringList lines = text.split(u'\n');
    QChar fence;
    for (QString &line : lines) {
        if (!fence.isNull()) {
            // Has to be checked before the line is blanked, or the closing fence could not be
            // recognised. A fence closes only with its own character, so "~~~" inside a backtick
            // block is content.
            const bool closes = instructionFenceOf(line) == fence;
            line = QString(line.size(), u' ');
            if (closes) fence = QChar();
            continue;
        }
        if (const QChar opens = instructionFenceOf(line); !opens.isNull()) {
            fence = opens;
            line = QString(line.size(), u' ');
            continue;
        }
        // Inline code goes first, so a comment opener written between backticks does not start a
        // comment.
        line = blankOutInstructionMatches(blankOutInstructionMatches(line, instructionInlineCodePattern()), instructionHtmlCommentPattern());
    }
    return lines.join(u'\n');
}

// Removes comments that begin a line. Text without "<!--" is returned as it is; otherwise each
// kept line ends in a line break, including the last, which the parser trims away.
QString TlInstructionsLoader::stripHtmlComments(const QString &text) {
    if (!text.contains(QStringLiteral("<!--"))) return text;
    const QStringList lines = text.split(u'\n');
    QString out;
    QChar fence;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (!fence.isNull()) {
            // Lines in a code block are copied unchanged, since a comment shown there is part of
            // the example.
            out += line + u'\n';
            if (instructionFenceOf(line) == fence) fence = QChar();
            continue;
        }
        if (const QChar opens = instructionFenceOf(line); !opens.isNull()) {
            fence = opens;
            out += line + u'\n';
            continue;
        }
        // A comment that starts later in a line is left in place together with that line.
        if (!line.trimmed().startsWith(QStringLiteral("<!--"))) {
            out += line + u'\n';
            continue;
        }
        // Collects lines up to the one with the end mark; advancing i here keeps the outer loop
        // from handling those lines again.
        QString joined = line;
        while (!joined.contains(QStringLiteral("-->")) && i + 1 < lines.size()) joined += u'\n' + lines[++i];
        if (!joined.contains(QStringLiteral("-->"))) {
            out += joined + u'\n';  // never closed: kept as written
            continue;
        }
        QString rest = joined;
        rest.remove(instructionHtmlCommentPattern());
        // Text behind the comment is kept: "<!-- x --> keep" leaves " keep". If nothing but blanks
        // remains, the line is dropped and leaves no empty one behind.
        if (!rest.trimmed().isEmpty()) out += rest + u'\n';
    }
    return out;
}

// Returns the text of each held-back rule that matches at least one of the files. Nothing is
// remembered about what was returned, so a later call with a matching file gives the same rule
// again.
QStringList TlInstructionsLoader::loadConditionalRules(const QStringList &filePaths, const QString &cwd) {
    QStringList out;
    for (const InstructionFile &rule : _conditionalRules) {
        if (!rule.globs || rule.globs->isEmpty()) continue;
        // The globs follow gitignore rules, where "ignored" here means that the rule applies.
        const GitIgnoreMatcher matcher(*rule.globs);
        bool matches = false;
        for (const QString &path : filePaths) {
            // A path that has no form relative to cwd cannot match and is passed over.
            const std::optional<QString> relative = GitIgnoreMatcher::relativeToCwd(path, cwd);
            if (relative && matcher.ignores(*relative)) {
                matches = true;
                break;
            }
        }
        if (!matches) continue;
        // The hook hears of a rule on its first match, while its text is returned on every match.
        if (_sessionId && !_reportedRules.contains(rule.abs)) {
            _reportedRules.insert(rule.abs);
            _reportLoaded(rule, QStringLiteral("path_glob_match"), QStringLiteral("path_glob_match"));
        }
        out << QStringLiteral("Contents of ") + rule.rel + QStringLiteral(" (") + instructionLevelDescription(rule.level) +
                   QStringLiteral("):\n\n") + rule.content;
    }
    return out;
}

}  // namespace tl
