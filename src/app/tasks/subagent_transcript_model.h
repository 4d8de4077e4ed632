#pragma once
// The sub-agent transcript page's state: it reads the sub-agent's sidechain file (one message
// a line) into transcript rows, and while the run is "running" reads it again every 800 ms,
// switching to "completed" once the last message is a reply with text and no tool call. Reads
// run off the interface thread and may overlap; each is numbered when it starts and a read
// that finishes after a later one has been applied is dropped, so older content never
// replaces newer.
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>

#include <QtQml/qqmlregistration.h>

#include "app/chat/chat_row_list_model.h"
#include "app/tasks/task_view_logic.h"

class QTimer;

namespace tl {

class SubagentTranscriptModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QString initialStatus READ initialStatus WRITE setInitialStatus NOTIFY pathChanged)
    Q_PROPERTY(QString displayMode READ displayMode WRITE setDisplayMode NOTIFY displayModeChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool running READ running NOTIFY statusChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(tl::ChatRowListModel *rowModel READ rowModel CONSTANT)
    Q_PROPERTY(int messageCount READ messageCount NOTIFY messagesChanged)
public:
    using Reader = std::function<QFuture<SidechainRead>(const QString &path)>;

    explicit SubagentTranscriptModel(QObject *parent = nullptr);
    ~SubagentTranscriptModel() override;

    QString path() const { return _path; }
    void setPath(const QString &path);
    QString initialStatus() const { return _initialStatus; }
    void setInitialStatus(const QString &status);
    QString displayMode() const { return _displayMode; }
    void setDisplayMode(const QString &mode);
    QString status() const { return _status; }
    bool running() const { return _status == QLatin1String("running"); }
    bool loading() const { return _loading; }
    ChatRowListModel *rowModel() const { return _rows; }
    int messageCount() const { return int(_messages.size()); }
    const MessageList &messages() const { return _messages; }
    bool polling() const;

    /// Starts the page: the status takes the initial one, the file is read, and polling starts
    /// while the run is "running". QML calls it once its inputs are set.
    Q_INVOKABLE void start();
    /// Starts one read now (what each poll tick does).
    void readSidechain();

    /// How files are read (tests control when reads finish); default: on a worker thread.
    static void setReaderForTesting(Reader reader);

Q_SIGNALS:
    void pathChanged();
    void displayModeChanged();
    void statusChanged();
    void loadingChanged();
    void messagesChanged();

private:
    void finishRead(quint64 serial, const SidechainRead &read);
    void refreshRows();

    QString _path;
    QString _initialStatus = QStringLiteral("running");
    QString _displayMode = QStringLiteral("normal");
    QString _status = QStringLiteral("running");
    bool _loading = true;
    bool _started = false;
    MessageList _messages;
    int _lastLineCount = 0;
    quint64 _readSerial = 0;
    quint64 _appliedSerial = 0;
    ChatRowListModel *_rows;
    QTimer *_poll;
};

}  // namespace tl
