#pragma once
// What the transcript's QML views ask of C++, as the singleton "ChatViews": the path linkifier
// and the one link handler, error sorting, the persona menu's entries, bubble timestamps. Links
// leave the transcript only through the two request signals, which the application connects to
// its coding workspace.
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tl {

/// The personas the empty state's menu offers: a current persona that is no longer enabled
/// first, then every registered persona that is always available or enabled, in order. Each
/// entry of `registered` is a map with "id" and optionally "alwaysEnabled"; the result keeps
/// the entries and adds "current".
QVariantList offeredPersonas(const QVariantList &registered, const QString &currentId, const QStringList &enabledIds);

class ChatViews : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatViews)
    QML_SINGLETON
public:
    /// The composition owns one and hands it to the window's engine (not default-constructible,
    /// so that QML takes that one through create()).
    explicit ChatViews(QObject *parent);
    static ChatViews *create(QQmlEngine *engine, QJSEngine *);

    /// Markdown as rich text styled by one of the Markdown sheets ("document", "compact",
    /// "compactMuted").
    Q_INVOKABLE QString markdownHtml(const QString &markdown, const QString &sheetName) const;
    /// Markdown as the transcript draws it, piece by piece: {"kind": "prose", "html"} for the
    /// prose between code blocks (its file paths linked when `linkPaths`), and {"kind": "code",
    /// "html", "code", "language"} for each fenced code block.
    Q_INVOKABLE QVariantList markdownBlocks(const QString &markdown, const QString &sheetName, bool linkPaths) const;
    /// Acts on a tapped link; false when the link is not one the transcript opens.
    Q_INVOKABLE bool openLink(const QString &href);
    Q_INVOKABLE QString localCommandText(const QString &content) const;

    Q_INVOKABLE QString errorCategory(const QString &errorText) const;
    Q_INVOKABLE QString errorMessage(const QString &errorText) const;
    Q_INVOKABLE QString errorRawText(const QString &errorText) const;
    Q_INVOKABLE QString networkExplanation() const;
    /// The small fast model's error without a leading "Bad state: ".
    Q_INVOKABLE QString humanizeSmallFastError(const QString &errorText) const;
    /// An "HTTP 402" error while the balance is known and below 1: the credits banner explains it.
    Q_INVOKABLE bool isCreditsError(const QString &errorText, const QVariant &balance) const;
    /// A turn refused for want of a chat model: the banner offers the way to the models page.
    Q_INVOKABLE bool isNoModelError(const QString &errorText) const;

    Q_INVOKABLE QVariantList offeredPersonas(const QVariantList &registered, const QString &currentId,
                                             const QStringList &enabledIds) const;
    Q_INVOKABLE QString formatMergedTimestamp(const QDateTime &time) const;
    Q_INVOKABLE bool shouldShowMergedTimestamp(const QDateTime &current, const QVariant &previous) const;
    Q_INVOKABLE double bubbleMaxWidth(double windowWidth) const;

Q_SIGNALS:
    /// A web page to open in the coding workspace.
    void openUrlRequested(const QString &url);
    /// A file to open in the coding workspace; line and column are -1 when absent.
    void openFileRequested(const QString &path, int line, int column);
};

}  // namespace tl
