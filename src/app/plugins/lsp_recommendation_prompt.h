#pragma once
// The language-server plugin recommendation as the chat area offers it: the waiting
// recommendation of a conversation as the dialog shows it, and what each answer does.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "plugin_system/lsp_recommendation.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class LspRecommendationBoard;

class LspRecommendationPrompt : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LspRecommendation)
    QML_SINGLETON
public:
    /// Installs the plugin and reloads plugins; false on failure.
    using Installer = LspPluginInstaller;

    explicit LspRecommendationPrompt(QObject *parent);
    ~LspRecommendationPrompt() override;
    /// The prompt handed to the engine; an engine handed none makes its own, which offers none.
    static LspRecommendationPrompt *create(QQmlEngine *engine, QJSEngine *);

    void setInstaller(Installer installer) { _installer = std::move(installer); }
    /// Where the recommendations wait (none: none is offered); its store takes the answers.
    void setBoard(LspRecommendationBoard *board);

    /// Takes the conversation's waiting recommendation off the board: {pluginId, pluginName,
    /// marketplaceName, description, trigger, installLabel}, or null when none waits.
    Q_INVOKABLE QVariant take(const QString &conversationId);
    /// `answer`: "yes", "no", "never" or "disable"; `openMs`: how long the dialog was open.
    Q_INVOKABLE void answer(const QVariantMap &recommendation, const QString &answer, double openMs);
    /// The same, awaited (tests).
    QCoro::Task<void> handleAnswer(LspPluginRecommendation recommendation, QString answer, qint64 openMs);

    static QVariantMap toMap(const LspPluginRecommendation &recommendation);
    static LspPluginRecommendation fromMap(const QVariantMap &map);

Q_SIGNALS:
    /// A recommendation waits for this conversation.
    void published(const QString &conversationId);

private:
    LspRecommendationStore *store() const;

    Installer _installer;
    QPointer<LspRecommendationBoard> _board;
};

}  // namespace tl
