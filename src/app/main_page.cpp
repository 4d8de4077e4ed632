/*
 * Divides the window's width between the sidebar, the main area and the coding panel, and keeps
 * the page state that takes part in it. A changed signal from the state or the layout, or a new
 * width, leads to recompute(), which works out the whole geometry afresh. The remaining functions
 * sort attachments by file suffix, word the notice about empty files and hold flags for the life
 * of the process.
 */
#include "app/main_page.h"

#include <algorithm>

#include "app/app_layout_manager.h"

namespace tl {

MainPageGeometry computeMainPageGeometry(double width, bool sidebarOpen, bool panelOpen, bool explorerHidden, bool chatHidden,
                                         double storedPanelWidth) {
    MainPageGeometry g;
    if (width < 600) {
        g.narrow = true;
        g.mainWidth = width;
        return g;
    }
    const double minWidth = AppLayoutManager::codingMinWindowWidth(!chatHidden, !explorerHidden);
    g.showPanel = panelOpen && width >= minWidth;
    // At width 1200 a stored 500 is kept, and with the divider's 4 the main area gets 696; a
    // stored 2000 is cut to 896, which leaves the main area 300.
    g.panelWidth = g.showPanel ? std::clamp(storedPanelWidth, 0.0, std::max(0.0, width - 304)) : 0;
    g.hideChat = g.showPanel && chatHidden;
    // With the chat hidden the box takes the full width, while panelWidth and mainWidth keep their
    // side-by-side values.
    g.panelBox = g.hideChat ? width : g.panelWidth;
    g.dividerWidth = g.panelWidth > 0 ? 4 : 0;
    g.mainWidth = width - g.panelWidth - g.dividerWidth;
    // An open sidebar docks once the main area is at least 781 wide (281 + 500): 696 leaves 415,
    // so it overlays; 796 leaves 515, so it docks.
    g.overlay = sidebarOpen && g.mainWidth - 281 < 500;
    g.docked = sidebarOpen && !g.overlay;
    return g;
}

void MainPageState::setSidebarOpen(bool v) {
    if (_sidebarOpen == v) return;
    _sidebarOpen = v;
    Q_EMIT changed();
}

void MainPageState::setChatSidebarTab(const QString &tab) {
    if (_tab == tab) return;
    _tab = tab;
    Q_EMIT changed();
}

void MainPageState::setActiveFriendChatId(const QString &id) {
    if (_friend == id) return;
    _friend = id;
    Q_EMIT changed();
}

void MainPageState::setCurrentConversation(std::optional<QString> id) {
    if (_current == id) return;
    _current = std::move(id);
    Q_EMIT changed();
}

void MainPageState::setRemoteControlledBy(const QString &name) {
    if (_remote == name) return;
    _remote = name;
    Q_EMIT changed();
}

void MainPageState::markPageShown() {
    if (_pageShown) return;
    _pageShown = true;
    Q_EMIT pageShownChanged();
}

void MainPageState::openFeaturePage() {
    // Both fields are set before the one signal, so its listeners do not find the features tab
    // chosen with the sidebar still closed.
    _tab = QStringLiteral("features");
    _sidebarOpen = true;
    Q_EMIT changed();
}

void MainPageState::chatBackgroundTap() {
    // A counter rather than a flag, so that each tap yields a new value.
    ++_tick;
    Q_EMIT changed();
}

MainPageController::MainPageController(MainPageState *state, LayoutState *layout, QObject *parent)
    : QObject(parent), _state(state), _layout(layout) {
    connect(state, &MainPageState::changed, this, &MainPageController::recompute);
    connect(layout, &LayoutState::changed, this, &MainPageController::recompute);
}

void MainPageController::setWidth(double w) {
    if (_width == w) return;
    _width = w;
    recompute();
}

void MainPageController::recompute() {
    const MainPageGeometry g = computeMainPageGeometry(_width, _state->sidebarOpen(), _layout->codingPanelOpen(),
                                                       _layout->explorerHidden(), _layout->chatHidden(), _layout->codingPanelWidth());
    // State changes that do not affect the layout, such as another tab, also arrive here and end
    // at this comparison.
    if (g == _geometry) return;
    _geometry = g;
    Q_EMIT geometryChanged();
}

bool isImageFileName(const QString &name) {
    const QString lower = name.toLower();
    for (const char *ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    return false;
}

AttachmentSplit splitAttachments(const QStringList &paths) {
    AttachmentSplit split;
    for (const QString &path : paths) {
        // The name is the last segment of the path, whichever separator it uses.
        const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
        // Without a separator both searches give -1, so the cut starts at 0 and the whole string
        // is the name.
        const QString name = path.mid(cut + 1);
        (isImageFileName(name) ? split.images : split.others) << path;
    }
    return split;
}

std::optional<QString> emptyImagesToast(const QStringList &names) {
    if (names.isEmpty()) return std::nullopt;
    if (names.size() == 1) return QStringLiteral("这个文件读出来是空的：") + names.first();
    return QStringLiteral("这些文件读出来是空的（") + QString::number(names.size()) + QStringLiteral(" 个）：") +
           names.join(QStringLiteral("、"));
}

// The reference lets the caller both read and set the flag, which starts as false in each process.
bool &MainPageOnceFlags::updateCheckDone() {
    static bool done = false;
    return done;
}

bool &MainPageOnceFlags::workEnvironmentPromptDone() {
    static bool done = false;
    return done;
}

}  // namespace tl
