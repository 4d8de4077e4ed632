#pragma once
// The main page: how its regions are sized and switched (narrow or desktop, the coding panel,
// the sidebar docked or over the content) and what it does for the transcript's callbacks.
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

class LayoutState;
class AppUpdateCoordinator;

struct MainPageGeometry {
    bool narrow = false;
    bool showPanel = false;
    double panelWidth = 0;
    bool hideChat = false;
    double panelBox = 0;
    double dividerWidth = 0;
    double mainWidth = 0;
    bool overlay = false;
    bool docked = false;
    bool operator==(const MainPageGeometry &) const = default;
};

/// The layout choice for a content box `width` wide.
MainPageGeometry computeMainPageGeometry(double width, bool sidebarOpen, bool panelOpen, bool explorerHidden, bool chatHidden,
                                         double storedPanelWidth);

/// The application-wide state the main page and the sidebar share.
class MainPageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sidebarOpen READ sidebarOpen WRITE setSidebarOpen NOTIFY changed)
    Q_PROPERTY(QString chatSidebarTab READ chatSidebarTab WRITE setChatSidebarTab NOTIFY changed)
    Q_PROPERTY(QString activeFriendChatId READ activeFriendChatId WRITE setActiveFriendChatId NOTIFY changed)
    Q_PROPERTY(bool hasCurrentConversation READ hasCurrentConversation NOTIFY changed)
    Q_PROPERTY(QString currentConversationId READ currentConversationText NOTIFY changed)
    Q_PROPERTY(int commandBarDismissTick READ commandBarDismissTick NOTIFY changed)
    Q_PROPERTY(QString remoteControlledBy READ remoteControlledBy WRITE setRemoteControlledBy NOTIFY changed)
public:
    using QObject::QObject;
    bool sidebarOpen() const { return _sidebarOpen; }
    void setSidebarOpen(bool v);
    QString chatSidebarTab() const { return _tab; }
    void setChatSidebarTab(const QString &tab);
    QString activeFriendChatId() const { return _friend; }
    void setActiveFriendChatId(const QString &id);
    /// Absent: not chosen yet in this run; the empty text: chosen, none; else a conversation id.
    std::optional<QString> currentConversation() const { return _current; }
    void setCurrentConversation(std::optional<QString> id);
    bool hasCurrentConversation() const { return _current && !_current->isEmpty(); }
    QString currentConversationText() const { return _current.value_or(QString()); }
    int commandBarDismissTick() const { return _tick; }
    QString remoteControlledBy() const { return _remote; }
    void setRemoteControlledBy(const QString &name);

    /// Whether a main page has shown in this run: its start-up work (the resume of the last
    /// conversation) waits for it.
    bool pageShown() const { return _pageShown; }
    void markPageShown();

    /// The transcript's "open feature page": the features list in an open sidebar.
    Q_INVOKABLE void openFeaturePage();
    /// The transcript's background tap: the command bar closes its open panels.
    Q_INVOKABLE void chatBackgroundTap();

Q_SIGNALS:
    void changed();
    void pageShownChanged();

private:
    bool _pageShown = false;
    bool _sidebarOpen = false;
    QString _tab = QStringLiteral("ai");
    QString _friend;
    std::optional<QString> _current;
    int _tick = 0;
    QString _remote;
};

/// The view model of one main page: its geometry for the current width and its start-up work.
class MainPageController : public QObject {
    Q_OBJECT
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY geometryChanged)
    Q_PROPERTY(bool narrow READ narrow NOTIFY geometryChanged)
    Q_PROPERTY(bool showPanel READ showPanel NOTIFY geometryChanged)
    Q_PROPERTY(double panelBox READ panelBox NOTIFY geometryChanged)
    Q_PROPERTY(double dividerWidth READ dividerWidth NOTIFY geometryChanged)
    Q_PROPERTY(double mainWidth READ mainWidth NOTIFY geometryChanged)
    Q_PROPERTY(bool hideChat READ hideChat NOTIFY geometryChanged)
    Q_PROPERTY(bool overlay READ overlay NOTIFY geometryChanged)
    Q_PROPERTY(bool docked READ docked NOTIFY geometryChanged)
public:
    MainPageController(MainPageState *state, LayoutState *layout, QObject *parent = nullptr);

    double width() const { return _width; }
    void setWidth(double w);
    const MainPageGeometry &geometry() const { return _geometry; }
    bool narrow() const { return _geometry.narrow; }
    bool showPanel() const { return _geometry.showPanel; }
    double panelBox() const { return _geometry.panelBox; }
    double dividerWidth() const { return _geometry.dividerWidth; }
    double mainWidth() const { return _geometry.mainWidth; }
    bool hideChat() const { return _geometry.hideChat; }
    bool overlay() const { return _geometry.overlay; }
    bool docked() const { return _geometry.docked; }

Q_SIGNALS:
    void geometryChanged();

private:
    void recompute();
    MainPageState *_state;
    LayoutState *_layout;
    double _width = 0;
    MainPageGeometry _geometry;
};

/// Pasted or dropped files, in order: images (by name) and the other files.
struct AttachmentSplit {
    QStringList images;
    QStringList others;
    bool operator==(const AttachmentSplit &) const = default;
};
bool isImageFileName(const QString &name);
AttachmentSplit splitAttachments(const QStringList &paths);
/// The one toast naming the images that read empty; none when every image had content.
std::optional<QString> emptyImagesToast(const QStringList &names);

/// The two application-wide done-flags of the main page's one-time prompts.
struct MainPageOnceFlags {
    static bool &updateCheckDone();
    static bool &workEnvironmentPromptDone();
};

}  // namespace tl
