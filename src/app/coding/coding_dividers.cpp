/*
 * Turns divider drags in the coding panel into explorer and editor widths. The two static
 * functions do the arithmetic without touching state; the apply methods feed them the layout's
 * values and write the result back, and saveWidths stores it separately, so dragging alone saves
 * nothing.
 */
#include "app/coding/coding_dividers.h"

#include <QJSEngine>

#include <algorithm>

#include "app/app_layout_manager.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"

namespace tl {

CodingDividers::CodingDividers(CodingWorkspace *workspace, QObject *parent) : QObject(parent), _workspace(workspace) {}

// The engine owns what create() returns.
CodingDividers *CodingDividers::create(QQmlEngine *engine, QJSEngine *) {
    return new CodingDividers(engineContextOrOwn<CodingWorkspace>(engine), nullptr);
}

// Measures from the drag's start, so repeated moves do not add up rounding or clamping: start
// width 500 with x going from 800 to 830 gives 530 when the explorer is hidden and the limits
// allow it.
std::optional<double> CodingDividers::panelDragEditorWidth(double startWidth, double startX, double x, double windowWidth,
                                                           bool explorerHidden, double explorerWidth) {
    if (windowWidth <= 0) return std::nullopt;
    // Space taken beside the editor: the explorer and its divider, or nothing when hidden.
    const double e = explorerHidden ? 0 : explorerWidth + kDivider;
    const double low = kMinPart + e, high = windowWidth - kMinChat - kDivider;
    // std::clamp requires low <= high; a window too narrow for both minimums leaves the width
    // unchanged.
    if (low > high) return std::nullopt;
    const double total = std::clamp(startWidth + (x - startX), low, high);
    return std::clamp(total - e, kMinPart, windowWidth - e - kDivider - kMinChat);
}

std::optional<std::pair<double, double>> CodingDividers::explorerDragWidths(double startExplorer, double startEditor,
                                                                             double startX, double x) {
    // The sum stays fixed, so this drag does not move the chat: 200 and 600 dragged by 50 become
    // 250 and 550, within the minimums.
    const double sum = startExplorer + startEditor;
    if (kMinPart > sum - kMinPart) return std::nullopt;
    const double explorer = std::clamp(startExplorer + (x - startX), kMinPart, sum - kMinPart);
    return std::make_pair(explorer, sum - explorer);
}

void CodingDividers::applyPanelDrag(double startWidth, double startX, double x, double windowWidth) {
    LayoutState *layout = _workspace ? _workspace->layout() : nullptr;
    if (!layout) return;
    if (const auto editor = panelDragEditorWidth(startWidth, startX, x, windowWidth, layout->explorerHidden(),
                                                 layout->explorerWidth()))
        layout->setEditorWidth(*editor);
}

void CodingDividers::applyExplorerDrag(double startExplorer, double startEditor, double startX, double x) {
    LayoutState *layout = _workspace ? _workspace->layout() : nullptr;
    if (!layout) return;
    if (const auto widths = explorerDragWidths(startExplorer, startEditor, startX, x)) {
        layout->setExplorerWidth(widths->first);
        layout->setEditorWidth(widths->second);
    }
}

void CodingDividers::saveWidths() {
    if (LayoutState *layout = _workspace ? _workspace->layout() : nullptr)
        AppLayoutManager::saveCodingWidths(layout->explorerWidth(), layout->editorWidth());
}

}  // namespace tl
