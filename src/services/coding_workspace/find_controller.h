#pragma once
// Find in files of the coding workspace: the one controller behind the find bar and the "Find
// Results" tab. It runs ripgrep searches, streams their hits into numbered snapshots (at most one
// every 120 ms), keeps short histories of what was searched, and replaces text in the files a
// search found, skipping the ones the caller names (open files with unsaved edits).
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/search/ripgrep_text_replace.h"
#include "services/search/ripgrep_text_search.h"

namespace tl {

class OpenTabsNotifier;

enum class FindStatus { idle, searching, done };

struct FindState {
    bool visible = false;
    /// Bumped by every `show`: each change focuses the bar's Find field.
    int focusTick = 0;
    QString query;
    QString where;
    QString replace;
    bool isRegex = false;
    bool caseSensitive = false;
    bool wholeWord = false;
    bool showContext = true;
    FindStatus status = FindStatus::idle;
    std::optional<TextSearchSummary> summary;
    std::optional<FindResultsSnapshot> results;
};

class FindController : public QObject {
    Q_OBJECT
public:
    static constexpr int kHistoryLimit = 12;
    static constexpr int kFlushMs = 120;
    static constexpr qint64 kMaxResults = 20000;

    /// `tabs` gives the open files; `projectRoots` the active project's folders (its root first,
    /// then its working directories); `rgPath` the ripgrep executable, none when unavailable.
    explicit FindController(OpenTabsNotifier &tabs, QObject *parent = nullptr);
    ~FindController() override;

    void setProjectRootsReader(std::function<QStringList()> read) { _projectRoots = std::move(read); }
    void setRgPathReader(std::function<std::optional<QString>()> read) { _rgPath = std::move(read); }

    const FindState &state() const { return _state; }
    const QStringList &queryHistory() const { return _queryHistory; }
    const QStringList &whereHistory() const { return _whereHistory; }
    const QStringList &replaceHistory() const { return _replaceHistory; }

    void show();
    void hide();
    void setQuery(const QString &text);
    void setWhere(const QString &text);
    void setReplace(const QString &text);
    void toggleRegex();
    void toggleCaseSensitive();
    void toggleWholeWord();
    void toggleShowContext();

    /// None when nothing was searched (an empty query, or an error shown in the results tab).
    QCoro::Task<std::optional<TextSearchSummary>> search();
    void cancel();
    /// The open files with unsaved edits among the current results, in tab order.
    QStringList dirtyOpenFilesInResults() const;
    /// Rewrites the files of the current results one after another, leaving `skip` alone.
    QCoro::Task<std::optional<ReplaceReport>> replaceInResults(QSet<QString> skip);
    /// The application is going: later callbacks change nothing.
    void dispose();

Q_SIGNALS:
    void stateChanged();

private:
    void update(const std::function<void(FindState &)> &change);
    void scheduleFlush(qint64 generation, std::function<QString()> statusText);
    void publishError(const QString &message);
    void openResultsTab();
    FindResultsSnapshot snapshot(const QString &statusText);
    static void remember(QStringList &history, const QString &text);

    OpenTabsNotifier &_tabs;
    std::function<QStringList()> _projectRoots;
    std::function<std::optional<QString>()> _rgPath;
    FindState _state;

    std::shared_ptr<TextSearchSession> _session;
    qint64 _generation = 0;
    qint64 _snapshotCounter = 0;
    QTimer _flushTimer;
    qint64 _flushGeneration = 0;
    std::function<QString()> _flushText;
    bool _disposed = false;
    std::vector<FileMatches> _files;
    QString _header;
    std::optional<QString> _whereLine;
    std::optional<QString> _displayRoot;
    QStringList _queryHistory;
    QStringList _whereHistory;
    QStringList _replaceHistory;
};

}  // namespace tl
