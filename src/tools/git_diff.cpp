#include "utils/shell/process_group.h"
#include "tools/git_diff.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "plugin_system/git_executable.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "utils/text.h"

namespace tl {
namespace {

constexpr std::chrono::milliseconds kGitTimeout{3000};

QString capPatch(const QString &patch) {
    if (patch.size() <= kGitDiffPatchCap) return patch;
    return cutUtf16(patch, kGitDiffPatchCap) + QStringLiteral("\n[patch truncated]");
}

QString trimEnd(const QString &text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    return text.left(end);
}

// The path relative to the repository's top level; git reports the top level with symbolic
// links resolved, so a path reached through a link is resolved too before giving up.
std::optional<QString> repoRelative(const QString &topLevel, const QString &absolutePath) {
    auto inside = [&](const QString &path) -> std::optional<QString> {
        const QString rel = FsPaths::relative(topLevel, path);
        if (rel.isEmpty() || rel == u".." || rel.startsWith(QStringLiteral("..") + HostPlatform::separator()) ||
            FsPaths::isAbsolute(rel))
            return std::nullopt;
        return rel;
    };
    if (auto rel = inside(absolutePath)) return rel;
    if (const auto real = FsPaths::realpathBestEffort(absolutePath)) return inside(*real);
    return std::nullopt;
}

}  // namespace

Json ToolUseDiff::toJson() const {
    Json j = Json::object();
    j["filename"] = filename;
    j["status"] = status;
    j["additions"] = additions;
    j["deletions"] = deletions;
    j["changes"] = additions + deletions;
    j["patch"] = patch;
    j["repository"] = nullptr;
    return j;
}

namespace {

/// git's standard output of one run in `folder` (with "--no-optional-locks", at most 3 s), or
/// none on a non-zero exit, a failure to start or the time-out.
QCoro::Task<std::optional<QString>> _git(const QString &folder, const QStringList &arguments) {
    const QString git = co_await gitExecutable();
    // Looked up first: a program that cannot start never reports "finished", so waiting for it
    // would only run into the time limit.
    const QString program =
        FsPaths::isAbsolute(git) ? (QFileInfo(git).isExecutable() ? git : QString()) : QStandardPaths::findExecutable(git);
    if (program.isEmpty()) co_return std::nullopt;

    QProcess process;
    process.setWorkingDirectory(folder);
    // A file name is a file name: without this, "*.txt" or ":(exclude)x" after "--" would be
    // read as a pattern and the answer would describe other files.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIT_LITERAL_PATHSPECS"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(program, QStringList{QStringLiteral("--no-optional-locks")} + arguments);
    if (!co_await ProcessGroup::awaitFinished(process, kGitTimeout)) {
        process.kill();  // no longer waited for beyond reaping it
        co_await ProcessGroup::awaitFinished(process, std::chrono::seconds(1));
        co_return std::nullopt;
    }
    if (process.error() == QProcess::FailedToStart || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        co_return std::nullopt;
    co_return QString::fromUtf8(process.readAllStandardOutput());
}

QCoro::Task<std::optional<ToolUseDiff>> _syntheticDiff(const QString &relativePath, const QString &absolutePath) {
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || bytes.contains('\0')) co_return std::nullopt;
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    if (lines.last().isEmpty()) lines.removeLast();
    QString patch = QStringLiteral("@@ -0,0 +1,") + QString::number(lines.size()) + QStringLiteral(" @@\n");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) patch += u'\n';
        patch += u'+';
        patch += lines[i];
    }
    co_return ToolUseDiff{relativePath, QStringLiteral("added"), lines.size(), 0, capPatch(patch)};
}

}  // namespace

ToolUseDiff parseRawDiff(const QString &relativePath, const QString &output) {
    const QStringList all = output.split(u'\n');
    qsizetype first = 0;
    while (first < all.size() && !all[first].startsWith(QStringLiteral("@@"))) ++first;
    const QStringList kept = all.mid(first);
    qint64 additions = 0, deletions = 0;
    for (const QString &line : kept) {
        if (line.startsWith(u'+') && !line.startsWith(QStringLiteral("+++"))) ++additions;
        else if (line.startsWith(u'-') && !line.startsWith(QStringLiteral("---"))) ++deletions;
    }
    return {relativePath, QStringLiteral("modified"), additions, deletions, capPatch(trimEnd(kept.join(u'\n')))};
}

QCoro::Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(const QString &absolutePath) {
    try {
        const QString folder = FsPaths::parent(absolutePath);
        const QStringList topArgs{QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")};
        const auto topOutput = co_await _git(folder, topArgs);
        if (!topOutput) co_return std::nullopt;
        const QString topLevel = topOutput->trimmed();
        if (topLevel.isEmpty()) co_return std::nullopt;
        const auto rel = repoRelative(topLevel, absolutePath);
        if (!rel) co_return std::nullopt;
        QString relative = *rel;
        relative.replace(HostPlatform::separator(), u'/');

        const QStringList lsArgs{QStringLiteral("ls-files"), QStringLiteral("--error-unmatch"), QStringLiteral("--"), relative};
        const auto tracked = co_await _git(topLevel, lsArgs);
        if (!tracked) co_return co_await _syntheticDiff(relative, absolutePath);

        // Plain unified output whatever the user's configuration says about colour or an
        // external diff program: the hunks are parsed and stored as text.
        const QStringList diffArgs{QStringLiteral("diff"),         QStringLiteral("--no-color"),
                                   QStringLiteral("--no-ext-diff"), QStringLiteral("HEAD"),
                                   QStringLiteral("--"),            relative};
        const auto diff = co_await _git(topLevel, diffArgs);
        if (!diff || diff->trimmed().isEmpty()) co_return std::nullopt;
        co_return parseRawDiff(relative, *diff);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace tl
