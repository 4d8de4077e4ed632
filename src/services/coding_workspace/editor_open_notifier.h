#pragma once
// The one channel through which the rest of the application asks the coding workspace to show
// a file or a web page: events go to the registered coding panel at once, or wait (the latest
// one only) until a panel registers. A requested line travels apart as the pending reveal,
// which the text editor applies once the file shows. Each workspace holds one of each.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tl {

struct OpenInEditorEvent {
    std::optional<QString> filePath;
    /// Set: a web page event; `filePath` is not used.
    std::optional<QString> url;
    std::optional<int> line;
    std::optional<int> column;
    std::optional<bool> pinned;
    bool operator==(const OpenInEditorEvent &) const = default;
};

class EditorOpenNotifier {
public:
    using Listener = std::function<void(const OpenInEditorEvent &)>;

    /// Delivers to the registered listener synchronously, else keeps the event (replacing any kept one).
    void notify(const OpenInEditorEvent &event);
    /// Installs the listener; a kept event is delivered to it after the current work.
    void registerListener(Listener listener);
    void unregister();
    bool hasListener() const { return bool(_listener); }

private:
    Listener _listener;
    std::optional<OpenInEditorEvent> _pending;
    /// Bumped by every register and unregister: a delivery scheduled for a listener that has
    /// gone since puts its event back instead of calling a dead panel.
    quint64 _registration = 0;
};

struct PendingReveal {
    QString filePath;
    int line = 1;
    std::optional<int> column;
    QDateTime createdAt = QDateTime::currentDateTime();

    /// More than 8 seconds old.
    bool isStale(const QDateTime &now = QDateTime::currentDateTime()) const;
    bool operator==(const PendingReveal &) const = default;
};

class PendingRevealNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::optional<PendingReveal> &state() const { return _state; }
    void set(PendingReveal reveal);
    void clear();

Q_SIGNALS:
    void stateChanged();

private:
    std::optional<PendingReveal> _state;
};

}  // namespace tl
