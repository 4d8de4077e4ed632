#pragma once
// The controlling side's view of one conversation that runs on another device of the user: it
// attaches over the remote-control channel, holds the transcript window the host streams, sends
// typed text and stops, and walks the host's permission cards one dialog at a time.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "utils/json.h"

namespace tl {

class RemoteControlService;
struct RemoteSignal;

class RemoteSessionSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool timedOut READ timedOut NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    /// The centred text in place of the transcript; empty while bubbles show.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    /// One {"text", "isUser"} per held message, in order; appended to and changed in place.
    Q_PROPERTY(tl::RowListModelBase *messages READ messageModel CONSTANT)
    /// The dialog on show: {} when none, else {"kind": "confirm", "title", "description",
    /// "confirmLabel", "cancelLabel"} or {"kind": "choice", "title", "labels"}.
    Q_PROPERTY(QVariantMap dialog READ dialog NOTIFY dialogChanged)
public:
    explicit RemoteSessionSheetModel(QObject *parent = nullptr);
    ~RemoteSessionSheetModel() override;

    /// The channel to use (tests); by default the signed-in user's, from the conversation list.
    void setService(RemoteControlService *service);

    QString conversationId() const { return _conversationId; }
    bool connected() const { return _connected; }
    bool timedOut() const { return _timedOut; }
    QString statusText() const;
    QString emptyText() const;
    QVariantList messages() const;
    RowListModelBase *messageModel() const { return _messageRows.get(); }
    QVariantMap dialog() const { return _dialog; }
    int heldCount() const { return int(_messages.size()); }

    /// Opens on a conversation: subscribes, sends "attach" and starts the 5-second wait.
    Q_INVOKABLE void open(const QString &conversationId);
    /// Sends "detach" and stops listening.
    Q_INVOKABLE void close();
    /// Sends the trimmed text as "input"; false (keep the field) when it is blank.
    Q_INVOKABLE bool sendInput(const QString &text);
    Q_INVOKABLE void cancelTurn();
    /// The confirm dialog's answer.
    Q_INVOKABLE void answerConfirm(bool allow);
    /// The choice dialog's pick; an empty label closes it without a choice.
    Q_INVOKABLE void answerChoice(const QString &label);

    /// The text a message shows: its text content, else "[附件]" or "[工具调用]".
    static QString messageText(const Json &message);

Q_SIGNALS:
    void changed();
    void dialogChanged();

private:
    struct Question {
        QString key;
        QString title;
        QStringList labels;
    };
    void onSignal(const RemoteSignal &signal);
    void onPermissionCard(const Json &card);
    void showNextQuestion();
    void finishCard();
    void send(const QString &type, Json fields);
    RemoteControlService *service() const;

    QPointer<RemoteControlService> _service;
    bool _serviceSet = false;
    QString _conversationId;
    QString _myDeviceId;
    std::vector<Json> _messages;
    qint64 _baseIndex = 0;
    std::unique_ptr<MapListModel> _messageRows;
    bool _connected = false;
    bool _timedOut = false;
    bool _open = false;
    QTimer _timer;
    QMetaObject::Connection _subscription;
    // The permission card on show: its dialog, and for choices the questions left and answers.
    bool _cardOpen = false;
    QVariantMap _dialog;
    std::vector<Question> _questions;
    std::size_t _questionIndex = 0;
    Json _answers = Json::object();
};

}  // namespace tl
