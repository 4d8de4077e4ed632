#pragma once
// The callbacks through which the file tools reach the rest of the conversation (the read
// ledger, the file history, the cost totals, skills, hooks, the language server), and the small
// steps the four tools share. Every optional seam defaults to doing nothing.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "memdir/data/secret_scanner.h"
#include "services/state/read_file_state.h"
#include "tools/file_edit_tool_core.h"
#include "tools/file_tool_common.h"
#include "tools/tool_path_resolver.h"
#include "utils/json.h"

namespace tl {

struct FileHistoryState;
class SessionCostAccumulator;
struct ToolCardResult;

using ReadFileStateProvider = std::function<ReadFileStatePtr()>;
using CurrentUserIdProvider = std::function<QString()>;
/// (absolute path, base folder): told about every file a tool is asked to touch.
using ConditionalSkillActivator = std::function<void(const QString &absolutePath, const QString &baseDir)>;
/// (resolved absolute path) → whether the tool may touch it.
using FilePathGate = std::function<bool(const QString &absolutePath)>;
/// Awaited with the absolute path after a file was written or deleted; answers a note the
/// tool's result carries to the model and the user (empty: none).
using FilePathHook = std::function<QCoro::Task<QString>(QString absolutePath)>;
using FileHistoryProvider = std::function<FileHistoryState *()>;
using CostProvider = std::function<SessionCostAccumulator *()>;
/// (base folder, absolute path, new content): tells the language servers about a changed file.
using LspFileEditedNotifier = std::function<void(const QString &baseDir, const QString &absolutePath,
                                                 const QString &content)>;

/// What the Edit and Write tools are given besides the ledger; every member is optional.
struct FileWriteSeams {
    std::optional<ToolPathResolver> resolver;  // none: the current user, confined to app data
    FilePathGate writePathGate;
    WriteContentGate writeContentGate;
    FilePathHook postWriteHook;
    FileHistoryProvider fileHistoryProvider;
    CostProvider costProvider;
    ConditionalSkillActivator conditionalSkillActivator;
    LspFileEditedNotifier notifyLspFileEdited;
    /// Content holding a credential is refused before anything is written.
    SecretScanner secretScanner = secretRuleIdsIn;
};

/// What the steps after a write give the tool's result: the diff's JSON, if there is one, and
/// the post-write hook's note.
struct FinishedFileWrite {
    std::optional<Json> gitDiff;
    QString note;
};
/// The steps after a successful write, in order: the post-write hook, the language-server
/// notice, the cost totals and the git diff. The seams are copied: the caller's may be gone by
/// the time the hook finishes.
QCoro::Task<FinishedFileWrite> finishFileWrite(FileWriteSeams seams, QString baseDir, QString absolutePath,
                                                 QString content, qint64 linesAdded, qint64 linesRemoved);

/// The ledger's entry for the path as plain values; none without a ledger or an entry.
std::optional<RecordedRead> recordedReadFor(const ReadFileStatePtr &state, const QString &absolutePath);
/// Records what a tool read or wrote (flag false).
void recordInLedger(const ReadFileStatePtr &state, const QString &absolutePath, const LedgerRecord &record);

/// The result's text for the model with the hook's note after it.
void addFileWriteNote(Json &result, const QString &note);
/// The result card with the note of the write under it, when the result carries one.
ToolCardResult withFileWriteNote(ToolCardResult card, const Json &result);

/// The "file_path" argument when it is a text.
std::optional<QString> filePathArgument(const Json &input);
/// The text argument, or the empty text when it is missing or not a text.
QString textArgument(const Json &input, const char *key);

/// The folder relative paths resolve against (project root, else the app-data root); empty
/// when it cannot be determined.
QString resolverBaseDir(const ToolPathResolver &resolver);
/// The path as the chat shows it: verbose → as typed, else shortened against the resolver's roots.
QString renderFilePathForDisplay(const ToolPathResolver &resolver, const Json &input, bool verbose);

}  // namespace tl
