#pragma once
// What the transcript's tool and terminal cards ask of C++: the resolved header and result of a
// tool call as QVariantMaps, terminal text as rich text, the small text rules of the cards, and
// the actions a card starts (open a link, open a file, cancel an MCP call).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "types/file_edit_diff.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class CodingWorkspace;
class ToolRegistry;

/// A conversation's tool registry as QML passes it to a tool card.
class ToolRegistryHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the conversation")
public:
    explicit ToolRegistryHandle(std::shared_ptr<const ToolRegistry> registry, QObject *parent = nullptr);
    const ToolRegistry *registry() const { return _registry.get(); }

private:
    std::shared_ptr<const ToolRegistry> _registry;
};

/// The comparison of a rejected write with the file on disk, followed by the write card.
class PendingRejectionDiff : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the tool card resolver")
    Q_PROPERTY(bool done READ done NOTIFY changed)
    // "update", "create" or "error" once done; "" before.
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)
public:
    PendingRejectionDiff(std::function<QCoro::Task<RejectionDiff>()> load, QObject *parent = nullptr);
    bool done() const { return _done; }
    QString kind() const { return _kind; }
    QVariantList lines() const { return _lines; }
    /// Takes the outcome of the comparison.
    void finish(const RejectionDiff &outcome);
Q_SIGNALS:
    void changed();

private:
    bool _done = false;
    QString _kind;
    QVariantList _lines;
};

class ToolCardViews : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ToolCards)
    QML_SINGLETON
public:
    /// Files and pages the cards open go to `workspace` (none: they are only logged); QML's
    /// go to its engine's (not default-constructible, so that QML takes it through create()).
    explicit ToolCardViews(CodingWorkspace *workspace, QObject *parent = nullptr);
    static ToolCardViews *create(QQmlEngine *engine, QJSEngine *);

    /// The registry used when a card is given none: the open conversation's, composed by `compose`
    /// when a card first needs it (a new conversation draws none, so its tools wait for its first
    /// turn instead of the window's start).
    static void setDefaultRegistry(std::function<std::shared_ptr<const ToolRegistry>()> compose);

    /// {"header": {title, subtitle} | null, "result": {...} | null} for a stored tool-use block
    /// ({tool_call_id, tool_name, arguments, is_running}) and its stored result message.
    Q_INVOKABLE QVariantMap resolve(const QVariantMap &block, const QVariant &toolResult, bool verbose,
                                    QObject *registry = nullptr);
    /// A terminal segment's text, JSON lines formatted, as rich text.
    Q_INVOKABLE QString terminalHtml(const QString &text, bool formatJson = true) const;
    /// {hidden, titleBar, command, segments} of a terminal message.
    Q_INVOKABLE QVariantMap terminalMessage(const QString &content, const QVariant &pairedOutput) const;
    Q_INVOKABLE QString shellPromptPrefix(const QString &cwd) const;
    /// From a {output, elapsedSeconds, lineCount, byteCount} map.
    Q_INVOKABLE QString shellProgressFooter(const QVariantMap &progress) const;
    Q_INVOKABLE QString resolveFileArg(const QVariantMap &arguments) const;
    Q_INVOKABLE QString fileBaseName(const QString &path) const;
    Q_INVOKABLE QString filePathTooltip(const QString &path, const QString &label) const;
    Q_INVOKABLE QString readSuffix(const QVariantMap &arguments) const;
    Q_INVOKABLE QString diffGutter(const QVariant &lineNumber) const;
    Q_INVOKABLE QString formatTokens(double tokens) const;
    Q_INVOKABLE QString mcpLabel(bool cancelRequested, bool hasEntry, const QVariant &progress, const QVariant &total,
                                 const QVariant &elapsedSeconds) const;
    Q_INVOKABLE QVariant mcpRatio(const QVariant &progress, const QVariant &total) const;
    Q_INVOKABLE void openUrl(const QString &url) const;
    /// `line` > 0: the line to show (a file chip's start line).
    Q_INVOKABLE void openFile(const QString &path, bool pinned = false, int line = 0) const;
    /// A web page for the coding workspace's browser tab (image chips with a web address).
    Q_INVOKABLE void openUrlInEditor(const QString &url) const;
    /// Scrolls the view the card lies in (the transcript) so that the card, just unfolded, shows
    /// whole, or from its top when it is taller than the view.
    Q_INVOKABLE void revealInView(QObject *card) const;

private:
    QPointer<CodingWorkspace> _workspace;
};

}  // namespace tl
