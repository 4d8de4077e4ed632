#pragma once
// The "Find Results" tab's side (CcFindResultsTab.qml): keeps a read-only code editor's text and
// decorations in step with the find controller's newest results, and opens the result under the
// cursor on Enter or a double click.
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/coding_workspace/find_results_format.h"

namespace tl {

class CodingWorkspace;
class FindController;
class MonacoEditorController;

/// Made by QML: it shows the find results of its engine's coding workspace and opens them there.
class FindResultsView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    /// The rendered document's text (for tests and screenshots' checks).
    Q_PROPERTY(QString renderedText READ renderedText NOTIFY rendered)
public:
    static constexpr char kDocumentUri[] = "tl-find://results/doc";

    explicit FindResultsView(QObject *parent = nullptr);
    ~FindResultsView() override;
    void setController(FindController *controller);
    void classBegin() override;
    void componentComplete() override {}

    /// The editor is ready (also again after its page reloaded, which lost the styles, the
    /// handler, the action, the document and the decorations).
    Q_INVOKABLE void editorReady(QObject *editor);
    /// The result of a document line (1-based), if it has one.
    std::optional<ResultTarget> targetAt(int line) const;
    QString renderedText() const { return _formatted ? _formatted->text : QString(); }

    /// The editor's decorations: whole-line classes for the summary, file, context and gap lines,
    /// inline ones for the line numbers and matches.
    static QVariantList toEditorDecorations(const std::vector<FindDecoration> &decorations);
    static QString setUpScript();

Q_SIGNALS:
    void rendered();

private:
    QCoro::Task<void> setUp();
    QCoro::Task<void> render();
    QCoro::Task<void> openAtCursor();
    void startRender();

    QPointer<CodingWorkspace> _workspace;
    FindController *_find = nullptr;
    QPointer<MonacoEditorController> _editor;
    std::optional<QString> _decorations;
    bool _actionRegistered = false;
    std::optional<FormattedResults> _formatted;
    std::optional<qint64> _renderedSequence;
    bool _rendering = false;
    bool _disposed = false;
    QMetaObject::Connection _findConnection;
};

}  // namespace tl
