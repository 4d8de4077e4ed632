#pragma once
// Chat search: finds conversations by their title or by the text of their messages, straight
// over the session store's transcript files (no index), bounded to the 50 most recently
// modified sessions. The controller holds the typed query and runs the search 250 ms after
// the last change.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tl {

class SessionStore;

struct DurevudChatSearchHit {
    QString sessionId;
    QString title;
    /// The title when the title matched, else the text of the first matching user or assistant
    /// message (white space runs made one space), cut to 80 UTF-16 units followed by "…".
    QString snippet;
    bool operator==(const DurevudChatSearchHit &) const = default;
};

/// Searches the store's sessions for the query (trimmed, case-insensitive). An empty query
/// reads nothing. Errors of the store reach the caller.
QCoro::Task<std::vector<DurevudChatSearchHit>> searchFullText(std::shared_ptr<SessionStore> store, QString query);

/// The query of the sidebar's search field and its results.
class DurevudChatSearchController : public QObject {
    Q_OBJECT
public:
    enum class Status { idle, loading, ready, error };
    using Search = std::function<QCoro::Task<std::vector<DurevudChatSearchHit>>(QString query)>;

    /// `search` is none while nobody is signed in (every query then gives no hits).
    explicit DurevudChatSearchController(Search search, QObject *parent = nullptr, int debounceMs = 250);

    QString query() const { return _query; }
    /// Stores the text (the field stores it trimmed) and schedules the search.
    void setQuery(const QString &query);
    Status status() const { return _status; }
    const std::vector<DurevudChatSearchHit> &results() const { return _results; }
    QString errorText() const { return _error; }
    void setSearch(Search search);
    /// How many searches were started (tests check the debounce).
    int searchesStarted() const { return _started; }

Q_SIGNALS:
    void queryChanged();
    void resultsChanged();

private:
    void run();
    void setState(Status status, std::vector<DurevudChatSearchHit> results, QString error);

    Search _search;
    QString _query;
    QTimer _debounce;
    Status _status = Status::idle;
    std::vector<DurevudChatSearchHit> _results;
    QString _error;
    quint64 _generation = 0;
    int _started = 0;
};

}  // namespace tl
