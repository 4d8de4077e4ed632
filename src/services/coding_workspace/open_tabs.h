#pragma once
// The row of editor tabs of the coding workspace: the tab values, the state (tabs, active index,
// the one preview tab) and the notifier through which every view changes them.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "utils/settings/user_settings.h"

namespace tl {

enum class TabKind { file, image, markdown, audio, html, pdf, docx, web, findResults };
/// The kind's name as views and saved state spell it ("findResults").
QString tabKindName(TabKind kind);

/// One tab. File-bearing kinds use `filePath` and `fileName`; web tabs use `url` and `title`;
/// the find results tab has one fixed value.
struct TabItem {
    TabKind kind = TabKind::file;
    QString id;
    QString filePath;
    QString fileName;
    bool isDirty = false;  // file tabs only
    QString sessionKey;
    QString url;    // web tabs
    QString title;  // web and find-results tabs

    static TabItem file(QString id, QString filePath, QString fileName, bool isDirty, QString sessionKey);
    static TabItem fileBearing(TabKind kind, QString id, QString filePath, QString fileName, QString sessionKey);
    static TabItem web(QString id, QString url, QString title, QString sessionKey);
    static TabItem findResults();

    bool isFileBearing() const { return kind != TabKind::web && kind != TabKind::findResults; }
    /// The editor type id of the tab (none for web and find-results tabs).
    std::optional<QString> editorTypeId() const;
    /// The key of the tab's content view: a reopened tab gets a fresh view, a moved file keeps it.
    QString viewKey() const { return sessionKey.isEmpty() ? id : sessionKey; }
    QString debugText() const;
    bool operator==(const TabItem &other) const;
};

/// "sk" + a process-wide counter + "_" + microseconds since the epoch.
QString newTabSessionKey();
/// The tab id of a resource opened with an editor type.
QString editorTabId(const QString &editorTypeId, const QString &resource);

struct OpenTabsState {
    QList<TabItem> tabs;
    int activeIndex = 0;
    std::optional<QString> previewTabId;

    const TabItem *activeTab() const;
    bool isPreview(const TabItem &tab) const { return previewTabId == tab.id; }
    bool operator==(const OpenTabsState &) const = default;
};

/// Holds the open tabs; every operation installs a whole new state synchronously, and one that
/// finds nothing to do leaves the state (and its readers) alone.
class OpenTabsNotifier : public QObject {
    Q_OBJECT
public:
    /// `settings` reads the user's settings document (null while not loaded).
    explicit OpenTabsNotifier(std::function<UserSettingsPtr()> settings = {}, QObject *parent = nullptr);

    const OpenTabsState &state() const { return _state; }
    void setSettingsReader(std::function<UserSettingsPtr()> settings);
    /// The settings document changed: a preview tab is pinned when previews were turned off.
    void settingsChanged();

    int openTab(const TabItem &tab, std::optional<bool> pinned = std::nullopt);
    void replaceTab(const QString &id, const TabItem &tab);
    void updateTab(const TabItem &tab);
    void pinTab(const QString &id);
    void markDirty(const QString &id, bool dirty);
    void switchToTab(int index);
    void closeTab(int index);
    void closeTabById(const QString &id);
    void closeTabByPath(const QString &path);
    void closeOtherTabs(int index);
    void closeTabsToRight(int index);
    void moveFile(const QString &from, const QString &to);
    /// Back to no tabs (a project switch).
    void reset() { setState(OpenTabsState{}); }
    /// A whole state from elsewhere (the stored tabs of a project).
    void installState(OpenTabsState state) { setState(std::move(state)); }

Q_SIGNALS:
    void stateChanged();

private:
    bool previewEnabled() const;
    int indexOf(const QString &id) const;
    void setState(OpenTabsState next);
    static std::optional<QString> previewAfter(const std::optional<QString> &preview, const QList<TabItem> &tabs);

    std::function<UserSettingsPtr()> _settings;
    OpenTabsState _state;
    bool _lastPreviewEnabled = true;
};

}  // namespace tl
