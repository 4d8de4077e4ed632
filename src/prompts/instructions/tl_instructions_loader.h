#pragma once
// The user's instruction files: INSTRUCTIONS.md and rules/**/*.md at managed, user and project
// level and INSTRUCTIONS.local.md per project, with "@path" includes, HTML comments removed, and
// rules that apply only to files matching their "paths" globs. Read once per conversation.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_dispatcher.h"

namespace tl {

class TlInstructionsLoader {
public:
    /// Whether an included file may be read into the prompt (absolute, normalised path). Secret
    /// files the file tools may not read must not reach the model through an include either.
    using IncludeGuard = std::function<bool(const QString &absolutePath)>;

    /// `projectId` returns "" when the conversation has no project. Without a guard the
    /// bundled read exclusions apply. `sessionId` names the conversation in the
    /// InstructionsLoaded hooks, which run through `hooks` (its scope's dispatcher); without
    /// either no hook runs.
    TlInstructionsLoader(std::function<QString()> userId, std::function<QString()> projectId,
                         IncludeGuard includeGuard = {}, std::function<QString()> sessionId = {},
                         HookDispatcherPtr hooks = {});

    /// The instructions text ("" when there is none). The files are read on the first call
    /// and reused until invalidate(). StateError when the app-data root was not prepared.
    QCoro::Task<QString> load();
    /// Forget the text and the conditional rules; the next load reads the files again.
    void invalidate();
    /// One text per conditional rule that matches at least one of `filePaths`.
    QStringList loadConditionalRules(const QStringList &filePaths, const QString &cwd);

    /// The bundled read exclusions (secret files) as a guard.
    static bool isIncludeAllowedByDefault(const QString &absolutePath);

    struct InstructionFile {
        QString rel;
        QString abs;
        QString level;
        QString content;
        std::optional<QString> includedBy;
        std::optional<QStringList> globs;
    };

private:
    struct Entry {
        QString rel;
        QString abs;
        QString level;
    };
    struct Parsed {
        QString body;
        std::optional<QStringList> globs;
        QStringList includes;
    };

    // Steps of loading.
    static std::optional<QString> _readDiskRaw(const QString &path);
    static std::optional<Parsed> _parseInstructionContent(const QString &text, const QString &path);
    static bool _isValidIncludePath(const QString &reference);
    static QString _resolveIncludePath(const QString &reference, const QString &baseDir);
    static QString _maskNonText(const QString &text);
    static QString _homeDir();
    /// The globs of a frontmatter "paths" value (text or list; braces expanded; none when it
    /// sets no condition).
    static std::optional<QStringList> _globsOfFrontmatter(const QString &frontmatter);

    QString _readAll();
    std::vector<InstructionFile> _loadEntry(const Entry &entry, QSet<QString> &visited);
    std::vector<InstructionFile> _loadRulesDir(const QString &folder, const QString &displayPrefix, const QString &level,
                                               QSet<QString> &visited);
    std::vector<InstructionFile> _loadInstructionTree(const QString &path, int depth, const QString &displayName,
                                                      const std::optional<QString> &includer, QSet<QString> &visited,
                                                      const QString &text, const QString &level,
                                                      bool skipConditional = false);
    std::optional<QString> _readInclude(const QString &path) const;
    void _reportLoaded(const InstructionFile &file, const QString &reason, const QString &matchQuery) const;

    std::function<QString()> _userId;
    std::function<QString()> _projectId;
    IncludeGuard _includeGuard;
    std::function<QString()> _sessionId;
    HookDispatcherPtr _hooks;
    bool _loaded = false;
    QString _cached;
    std::vector<InstructionFile> _conditionalRules;
    QSet<QString> _reportedRules;

public:
    static QStringList extractIncludePaths(const QString &text, const QString &baseDir);
    static QString stripHtmlComments(const QString &text);
    /// How many `ch` characters `text` begins with.
    static int runCount(const QString &text, QChar ch);
};

/// The text that describes a level to the model ("project instructions" …).
QString instructionLevelDescription(const QString &level);

}  // namespace tl
