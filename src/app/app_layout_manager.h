#pragma once
// The geometry of the application window and of the coding panel beside the conversation:
// whether the panel is open, its explorer and editor widths, which parts are hidden, and two
// remembered window frames (panel open, panel closed), kept per user in ui_state.json.
#include <QObject>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <optional>

#include "utils/json.h"

namespace tl {

/// The live values the pages render from (the layout's state containers).
class LayoutState : public QObject {
    Q_OBJECT
    Q_PROPERTY(double explorerWidth READ explorerWidth NOTIFY changed)
    Q_PROPERTY(double editorWidth READ editorWidth NOTIFY changed)
    Q_PROPERTY(double lastWindowWidth READ lastWindowWidth NOTIFY changed)
    Q_PROPERTY(bool codingPanelOpen READ codingPanelOpen NOTIFY changed)
    Q_PROPERTY(bool explorerHidden READ explorerHidden NOTIFY changed)
    Q_PROPERTY(bool chatHidden READ chatHidden NOTIFY changed)
    Q_PROPERTY(double codingPanelWidth READ codingPanelWidth NOTIFY changed)
public:
    using QObject::QObject;
    double explorerWidth() const { return _explorerWidth; }
    double editorWidth() const { return _editorWidth; }
    double lastWindowWidth() const { return _lastWindowWidth; }
    bool codingPanelOpen() const { return _panelOpen; }
    bool explorerHidden() const { return _explorerHidden; }
    bool chatHidden() const { return _chatHidden; }
    /// Editor plus, with the explorer shown, the explorer and its 4-wide divider.
    double codingPanelWidth() const { return _editorWidth + (_explorerHidden ? 0 : _explorerWidth + 4); }

    void setExplorerWidth(double v) { set(_explorerWidth, v); }
    void setEditorWidth(double v) { set(_editorWidth, v); }
    void setLastWindowWidth(double v) { set(_lastWindowWidth, v); }
    void setCodingPanelOpen(bool v) { set(_panelOpen, v); }
    void setExplorerHidden(bool v) { set(_explorerHidden, v); }
    void setChatHidden(bool v) { set(_chatHidden, v); }

Q_SIGNALS:
    void changed();

private:
    template <typename T>
    void set(T &field, T value) {
        if (field == value) return;
        field = value;
        Q_EMIT changed();
    }
    double _explorerWidth = 300;
    double _editorWidth = 500;
    double _lastWindowWidth = 0;
    bool _panelOpen = false;
    bool _explorerHidden = false;
    bool _chatHidden = false;
};

/// The window operations the layout needs from the desktop window manager.
class LayoutWindow {
public:
    virtual ~LayoutWindow() = default;
    virtual void setPosition(double left, double top) = 0;
    virtual void setSize(double width, double height) = 0;
    virtual void setMinimumSize(double width, double height) = 0;
    virtual QSizeF size() const = 0;
    virtual QPointF position() const = 0;
    /// The available geometry of the screen the window is on (work area without panels).
    virtual QRectF screenBounds() const = 0;
};

struct LayoutRecord {
    double explorerWidth = 300;
    double editorWidth = 500;
    bool panelOpen = false;
    bool hasStored = false;
    bool explorerHidden = false;
    bool chatHidden = false;
    std::optional<QRectF> openFrame;
    std::optional<QRectF> closeFrame;
    bool operator==(const LayoutRecord &) const = default;

    Json toJson() const;
    /// Absent for anything that is not a well-typed record (wrong kinds, not an object).
    static std::optional<LayoutRecord> fromJson(const Json &json);
};

struct CodingWidths {
    double editor = 0;
    double explorer = 0;
    bool operator==(const CodingWidths &) const = default;
};

/// One manager per process: the cached user id and that user's cached record.
class AppLayoutManager {
public:
    static constexpr double kMinPart = 246;
    static constexpr double kDivider = 4;
    static constexpr double kExplorerRoom = 250;
    static constexpr double kChatRoom = 304;
    static constexpr double kEdgeMargin = 128;

    /// The window the operations move and size (none: window calls are skipped).
    static void setWindow(LayoutWindow *window);
    /// The signed-in user's id as the restore sees it.
    static void setCurrentUserIdSource(std::function<std::optional<QString>()> source);

    static void restoreLayout(LayoutState &state);
    static void openCodingPanel(LayoutState &state);
    static void closeCodingPanel(LayoutState &state);
    static void setExplorerHidden(LayoutState &state, bool hidden);
    static void setChatHidden(LayoutState &state, bool hidden);
    static void applyResize(LayoutState &state, double newWidth);
    static void saveCodingWidths(double explorer, double editor);
    static void saveWindowPosition(double x, double y);
    static void saveWindowSize(double w, double h);
    static void saveMainAreaPosition(double x, double y);
    static void saveMainAreaWidth(double w);
    static void saveMainAreaHeight(double h);

    static double codingMinWindowWidth(bool chatShown, bool explorerShown);
    static CodingWidths fitCodingWidthsFor(bool chatShown, bool explorerShown, double editor, double explorer,
                                           double windowWidth);
    /// Clamps a frame into the screen's available geometry; absent for a non-finite or empty frame.
    static std::optional<QRectF> validateFrame(const QRectF &frame, const QRectF &screen);

    static std::optional<LayoutRecord> loadLayout(const QString &userId);
    static bool writeLayout(const QString &userId, const LayoutRecord &record);
    static std::optional<LayoutRecord> cachedRecord();
    static void resetForTesting();
};

}  // namespace tl
