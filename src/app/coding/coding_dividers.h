#pragma once
// The two column dividers of the coding workspace, as the QML singleton "CodingDividers": the
// one between the coding panel and the chat (dragging right widens the editor) and the one
// between the explorer and the editor (dragging moves the boundary; the sum stays). Widths
// are saved when a drag ends.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <utility>

class QQmlEngine;
class QJSEngine;

namespace tl {

class CodingWorkspace;

class CodingDividers : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CodingDividers)
    QML_SINGLETON
public:
    static constexpr double kMinPart = 246;
    static constexpr double kMinChat = 300;
    static constexpr double kDivider = 4;

    static CodingDividers *create(QQmlEngine *, QJSEngine *);

    /// The editor width for a panel-divider drag; none when the window is too narrow for the
    /// minimums (the bounds of a clamp cross), and the widths then stay as they are.
    static std::optional<double> panelDragEditorWidth(double startWidth, double startX, double x, double windowWidth,
                                                      bool explorerHidden, double explorerWidth);
    /// The explorer and editor widths for an explorer-divider drag; none when their sum is
    /// below two minimums.
    static std::optional<std::pair<double, double>> explorerDragWidths(double startExplorer, double startEditor,
                                                                        double startX, double x);

    /// Apply a drag to the window's layout.
    Q_INVOKABLE void applyPanelDrag(double startWidth, double startX, double x, double windowWidth);
    Q_INVOKABLE void applyExplorerDrag(double startExplorer, double startEditor, double startX, double x);
    /// A drag ended (also a click without movement): the current widths are stored.
    Q_INVOKABLE void saveWidths();

private:
    /// The dividers of the workspace whose layout they change.
    CodingDividers(CodingWorkspace *workspace, QObject *parent);
    QPointer<CodingWorkspace> _workspace;
};

}  // namespace tl
