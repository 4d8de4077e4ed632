#pragma once
// One-shot hand-overs to the command bar and the transcript area: the pending input of a
// conversation's composer (a rewound prompt), the text to append to the composer, and the view
// a local command shows over the chat. The taker resets each value after use.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace tl {

class PendingInputProvider : public QObject {
    Q_OBJECT
public:
    explicit PendingInputProvider(QObject *parent = nullptr) : QObject(parent) {}

    std::optional<QString> pendingInput(const QString &conversationId) const;
    void setPendingInput(const QString &conversationId, std::optional<QString> text);
    /// The conversation's scope was evicted: its pending input goes with it.
    void dropConversation(const QString &conversationId);

    std::optional<QString> pendingComposerAppend() const { return _append; }
    void setPendingComposerAppend(std::optional<QString> text);
    /// The command bar takes a present non-empty value and resets it; an empty text stays.
    std::optional<QString> takePendingComposerAppend();

    QObject *localCommandView() const { return _view; }
    void setLocalCommandView(QObject *view);

Q_SIGNALS:
    void pendingInputChanged(const QString &conversationId);
    void pendingComposerAppendChanged();
    void localCommandViewChanged();

private:
    QHash<QString, QString> _inputs;
    std::optional<QString> _append;
    QPointer<QObject> _view;
};

}  // namespace tl
