/*
 * Builds the memory text given to the model and follows up when a note changes. For an attachment
 * it reads both indexes, filters the note headers by device, lets the selector pick, then reads
 * and renders the picks. Building leaves the surfaced state alone; passing the returned refs and
 * size to commitSurfaced keeps those notes out of later selections and uses up the budget. On a
 * change the local store is updated first, and the sync hook is then started without being
 * awaited.
 */
#include "memdir/application/memory_service.h"

#include <QFileInfo>

#include "memdir/data/memory_paths.h"
#include "memdir/prompts/memory_system_section.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tl {

namespace {

// The UTF-16 length would count most emoji as two; UCS-4 counts each code point once.
qsizetype codePointCount(const QString &text) { return text.toUcs4().size(); }

// Gives "Trip" for "/a/b/Trip.MD"; a name without the suffix is returned whole.
QString slugOfPath(const QString &path) {
    QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".md"), Qt::CaseInsensitive)) name.chop(3);
    return name;
}

// Sync uploads run in the background; their failures are memory sync's to queue.
void startMemorySyncHandOff(QCoro::Task<void> task) {
    // The lambda captures nothing and takes the task as a parameter, which moves it into the
    // coroutine frame; captures would die with the lambda when this function returns.
    auto runner = [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[memory] sync hand-off failed: ") + QString::fromUtf8(e.what()));
        }
    };
    // A QCoro task starts at once and keeps running after its Task object is gone, so dropping it
    // here does not stop the upload.
    auto detached = runner(std::move(task));
    Q_UNUSED(detached);
}

}  // namespace

QString renderIndexBlock(const std::optional<QString> &index, const QString &source) {
    const QString body = index && !ecmaTrim(*index).isEmpty() ? ecmaTrim(*index) : QStringLiteral("(no memories yet)");
    return QStringLiteral("<memory-index source=\"") + source + QStringLiteral("\">\n") + body + QStringLiteral("\n</memory-index>");
}

MemoryService::MemoryService(QString projectId, std::shared_ptr<MemoryRepository> source, std::shared_ptr<MemorySyncHook> syncHook,
                             std::optional<QString> userId, DeviceProvider deviceProvider,
                             std::shared_ptr<const MemorySelector> selector)
    : _projectId(std::move(projectId)),
      _source(std::move(source)),
      _syncHook(std::move(syncHook)),
      _userId(std::move(userId)),
      _deviceProvider(std::move(deviceProvider)),
      _selector(std::move(selector)) {
    // Asks for the device at each use instead of storing it, so a device identified after
    // construction still counts.
    if (!_deviceProvider) _deviceProvider = [] { return currentDeviceIdentity(); };
}

std::shared_ptr<MemoryService> MemoryService::withSelector(std::shared_ptr<const MemorySelector> selector) const {
    return std::make_shared<MemoryService>(_projectId, _source, _syncHook, _userId, DeviceProvider(), std::move(selector));
}

QString MemoryService::memoryDirPath() const {
    if (!_userId || _userId->isEmpty()) return QStringLiteral("memory");
    return FileToolsSandbox::projectMemoryPath(*_userId, memoryProjectIdOrSandbox(_projectId));
}

QString MemoryService::buildGuidelinesSection() const { return buildMemoryGuidelines(memoryDirPath()); }

QString MemoryService::indexPart() {
    std::optional<QString> userIndex;
    std::optional<QString> communityIndex;
    // Each read has its own try, so a failure in one index still shows the other; the failed one
    // renders as "(no memories yet)".
    try {
        userIndex = _source->readIndex(MemoryScope::user);
    } catch (const std::exception &) {
    }
    try {
        communityIndex = _source->readIndex(MemoryScope::community);
    } catch (const std::exception &) {
    }
    return QStringLiteral("## Current memory index\n\n") + renderIndexBlock(userIndex, QStringLiteral("user")) +
           QStringLiteral("\n\n") + renderIndexBlock(communityIndex, QStringLiteral("community")) + QLatin1Char('\n');
}

QString MemoryService::buildSystemPromptSection() {
    return buildGuidelinesSection() + QStringLiteral("\n\n") + indexPart();
}

QCoro::Task<RelevantMemories> MemoryService::buildMemoryAttachment(QStringList recentTools,
                                                                   std::function<bool(MemoryScope, QString)> shouldSkip,
                                                                   AbortSignalPtr signal, QString userQuery) {
    QString text = indexPart();
    auto building = _buildRelevantBlock(true, recentTools, userQuery, shouldSkip, signal);
    RelevantMemories relevant = co_await std::move(building);
    if (!relevant.text.isEmpty()) {
        text += QStringLiteral(
                    "\n## Relevant memories for this turn\n\nThe following memories were selected as likely relevant. Treat "
                    "them as standing instructions for this turn \u2014 feedback memories are constraints; user memories "
                    "shape tone and defaults; reference memories are pointers to cite. Verify against current data before "
                    "asserting any specific fact (memories are point-in-time observations).\n\n") +
                relevant.text + QLatin1Char('\n');
    }
    // The full text replaces the block, while `bytes` still measures the rendered notes alone, so
    // the indexes sent with each attachment do not use up the budget.
    relevant.text = text;
    co_return relevant;
}

QCoro::Task<RelevantMemories> MemoryService::_buildRelevantBlock(bool includeCommunity, QStringList recentTools, QString query,
                                                                 std::function<bool(MemoryScope, QString)> shouldSkip,
                                                                 AbortSignalPtr signal) {
    RelevantMemories result;
    const QString trimmed = ecmaTrim(query);
    // Spares the model call for very short queries, such as "ok" with 2 code points, and once the
    // budget is used. The budget is tested before selecting, so at 61000 a whole further block may
    // still be added; the limit of 61440 then stops the next one.
    if (!_selector || trimmed.isEmpty() || codePointCount(trimmed) < 4 || _surfacedBytes >= kMemorySurfacedBudgetChars)
        co_return result;

    const std::optional<DeviceIdentity> device = _deviceProvider();
    QList<MemoryHeader> candidates;
    QList<MemoryScope> scopes{MemoryScope::user};
    // The order matters: the selector lets the later header win when two share a file name.
    if (includeCommunity) scopes << MemoryScope::community;
    for (MemoryScope scope : scopes) {
        try {
            for (const MemoryHeader &header : _source->scanHeaders(scope))
                if (appliesToVisibleOn(header.appliesTo, device)) candidates.append(header);
        } catch (const std::exception &) {
            // A folder that cannot be scanned offers nothing.
        }
    }
    if (candidates.isEmpty()) co_return result;

    // Held by the frame: the service may be replaced while the model answers.
    const std::shared_ptr<const MemorySelector> selector = _selector;
    auto selecting = selector->selectRelevant(_surfaced, candidates, recentTools, signal, query);
    const QList<MemoryHeader> picks = co_await std::move(selecting);
    QStringList renderings;
    for (const MemoryHeader &pick : picks) {
        // Applied after the model has chosen, so a skipped pick is not replaced and fewer than
        // five notes may result.
        if (shouldSkip && shouldSkip(pick.scope, pick.slug)) continue;
        try {
            const std::optional<MemoryEntry> entry = _source->read(pick.scope, pick.slug);
            // The headers were scanned before the model call, so a note may be gone by now.
            if (!entry) continue;
            const QString rendering = renderEntryForInjection(*entry);
            renderings << rendering;
            // Recorded only after rendering succeeded, so a note that could not be read stays
            // eligible for a later turn.
            result.picked.append(MemoryRef{pick.scope, pick.slug});
            result.bytes += rendering.size();
        } catch (const std::exception &) {
            continue;
        }
    }
    result.text = renderings.join(u'\n');
    co_return result;
}

QString MemoryService::renderEntryForInjection(const MemoryEntry &entry) const {
    QString body = ecmaTrim(entry.body);
    // A body of 5000 UTF-16 units keeps its first 4096 and gains a pointer to the file. Without a
    // user there is no project folder to name, so the bare file name stands in.
    if (body.size() > kMemoryNoteBodyMaxChars) {
        QString path;
        if (entry.scope == MemoryScope::community)
            path = FileToolsSandbox::communityMemoryPath() + QLatin1Char('/') + entry.slug + QStringLiteral(".md");
        else if (_userId && !_userId->isEmpty())
            path = FileToolsSandbox::projectMemoryPath(*_userId, memoryProjectIdOrSandbox(_projectId)) + QLatin1Char('/') +
                   entry.slug + QStringLiteral(".md");
        else
            path = entry.slug + QStringLiteral(".md");
        body = body.left(kMemoryNoteBodyMaxChars) + QStringLiteral("\n\n> This memory file was truncated (") +
               QString::number(kMemoryNoteBodyMaxChars) + QStringLiteral(" byte limit). Use the Read tool to view the complete file at: ") +
               path;
    }
    QString heading = QStringLiteral("## Memory: ") + entry.slug;
    if (entry.type) heading += QStringLiteral(" [") + memoryTypeName(*entry.type) + QLatin1Char(']');
    heading += QStringLiteral(" (") + memoryAge(entry.mtime) + QLatin1Char(')');
    // A note changed 3 days ago opens with the reminder and has "(3 days ago)" in its heading; one
    // from today opens directly with the heading.
    return memoryFreshnessNote(entry.mtime) + heading + QStringLiteral("\n\n") + body + QLatin1Char('\n');
}

void MemoryService::commitSurfaced(const QList<MemoryRef> &picked, qint64 bytes) {
    for (const MemoryRef &ref : picked) _surfaced.insert(ref);
    _surfacedBytes += bytes;
}

QList<MemoryHeader> MemoryService::listHeaders() { return _source->scanHeaders(MemoryScope::user); }

QCoro::Task<void> MemoryService::onMemoryNoteWritten(QString path) {
    const QString slug = slugOfPath(path);
    const std::shared_ptr<MemoryRepository> source = _source;
    const std::shared_ptr<MemorySyncHook> hook = _syncHook;
    const QString projectId = _projectId;
    // An exception here or in the read below reaches the awaiting caller, and nothing is handed to
    // sync.
    source->rebuildIndex(MemoryScope::user);
    const std::optional<MemoryEntry> entry = source->read(MemoryScope::user, slug);
    if (entry && hook) startMemorySyncHandOff(hook->onSaved(*entry, projectId));
    co_return;
}

QCoro::Task<void> MemoryService::onMemoryNoteDeleted(QString path) {
    auto forgetting = forget(slugOfPath(path));
    co_await std::move(forgetting);
}

QCoro::Task<void> MemoryService::forget(QString slug) {
    const std::shared_ptr<MemorySyncHook> hook = _syncHook;
    const QString projectId = _projectId;
    // Removal comes first: if it throws, the hook is not called.
    _source->remove(MemoryScope::user, slug);
    if (hook) startMemorySyncHandOff(hook->onForgotten(slug, projectId));
    co_return;
}

}  // namespace tl
