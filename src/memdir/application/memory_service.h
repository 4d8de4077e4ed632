#pragma once
// Long-term memory as the rest of the system sees it: the guidelines section of the system
// prompt, the per-turn attachment (both memory indexes and up to five notes a small model
// picked for the user's message), and the follow-up when the agent's tools change a note.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "memdir/application/memory_selector.h"
#include "memdir/domain/device_identity.h"
#include "memdir/domain/memory_repository.h"
#include "utils/abort_signal.h"

namespace tl {

inline constexpr int kMemoryNoteBodyMaxChars = 4096;
inline constexpr qint64 kMemorySurfacedBudgetChars = 61440;

/// Where note changes are reported for upload (memory sync implements it).
class MemorySyncHook {
public:
    virtual ~MemorySyncHook() = default;
    virtual QCoro::Task<void> onSaved(MemoryEntry entry, QString projectId) = 0;
    virtual QCoro::Task<void> onForgotten(QString slug, QString projectId) = 0;
};

struct RelevantMemories {
    qint64 bytes = 0;
    QList<MemoryRef> picked;
    QString text;
};

class MemoryService {
public:
    using DeviceProvider = std::function<std::optional<DeviceIdentity>()>;
    MemoryService(QString projectId, std::shared_ptr<MemoryRepository> source, std::shared_ptr<MemorySyncHook> syncHook,
                  std::optional<QString> userId, DeviceProvider deviceProvider = {},
                  std::shared_ptr<const MemorySelector> selector = nullptr);

    /// A new service on the same project, store, hook and user with `selector` and nothing surfaced.
    std::shared_ptr<MemoryService> withSelector(std::shared_ptr<const MemorySelector> selector) const;

    const QString &projectId() const { return _projectId; }
    const std::optional<QString> &userId() const { return _userId; }
    std::shared_ptr<MemoryRepository> source() const { return _source; }
    bool hasSelector() const { return bool(_selector); }

    /// "memory" without a user; else the user's memory folder of the project.
    QString memoryDirPath() const;
    QString buildGuidelinesSection() const;
    /// Guidelines, a blank line, then both index blocks (no relevant memories).
    QString buildSystemPromptSection();
    /// The turn's attachment text with what it picked; changes nothing.
    QCoro::Task<RelevantMemories> buildMemoryAttachment(QStringList recentTools,
                                                        std::function<bool(MemoryScope, QString)> shouldSkip,
                                                        AbortSignalPtr signal, QString userQuery);
    void commitSurfaced(const QList<MemoryRef> &picked, qint64 bytes);
    const QSet<MemoryRef> &surfaced() const { return _surfaced; }
    qint64 surfacedBytes() const { return _surfacedBytes; }

    QList<MemoryHeader> listHeaders();

    /// After the agent's tools wrote a note: rebuild the index, then hand the note to sync.
    QCoro::Task<void> onMemoryNoteWritten(QString path);
    QCoro::Task<void> onMemoryNoteDeleted(QString path);
    QCoro::Task<void> forget(QString slug);

    /// "## Memory: slug [type] (age)" with the body cut to 4096 characters.
    QString renderEntryForInjection(const MemoryEntry &entry) const;

private:
    QString _buildGuidelines() const { return buildGuidelinesSection(); }

    QString indexPart();
    QCoro::Task<RelevantMemories> _buildRelevantBlock(bool includeCommunity, QStringList recentTools, QString query,
                                                      std::function<bool(MemoryScope, QString)> shouldSkip,
                                                      AbortSignalPtr signal);

    QString _projectId;
    std::shared_ptr<MemoryRepository> _source;
    std::shared_ptr<MemorySyncHook> _syncHook;
    std::optional<QString> _userId;
    DeviceProvider _deviceProvider;
    std::shared_ptr<const MemorySelector> _selector;
    QSet<MemoryRef> _surfaced;
    qint64 _surfacedBytes = 0;
};

/// `<memory-index source="…">`, the trimmed index or "(no memories yet)", the closing tag.
QString renderIndexBlock(const std::optional<QString> &index, const QString &source);

}  // namespace tl
