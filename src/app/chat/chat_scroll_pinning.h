#pragma once
// Where the transcript's view sits while a conversation opens, answers stream in and the user
// scrolls:
// - for 3 s after a conversation opens (or its history arrives) the view is held at the bottom;
// - while an answer streams, a view near the bottom follows its growth;
// - a question the user just sent is pinned to the top of the viewport (a spacer below the rows
//   lets it get there before its answer exists), the view then follows the answer's end once it
//   outgrows the viewport, and the pin eases away when the turn ends;
// - any scroll by the user cancels all of that, and away from the bottom shows the
//   scroll-to-bottom button for 3 s.
// ChatArea.qml binds a ListView to it; the table test drives it through a fake view.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/chat/chat_row_list_model.h"

namespace tl {

/// The view the pinning moves: a vertical list of rows identified by key.
class ChatScrollView {
public:
    enum class Animation { scroll, disarm };
    virtual ~ChatScrollView() = default;
    virtual bool isVisible() const = 0;
    virtual double contentY() const = 0;
    virtual void setContentY(double y) = 0;
    /// The ends of contentY: the first row at the top, and the end of the rows at the bottom.
    virtual double minY() const = 0;
    virtual double maxY() const = 0;
    virtual double height() const = 0;
    /// The row's top relative to the viewport's top; none while the row is not laid out.
    virtual std::optional<double> rowViewportY(const QString &key) const = 0;
    /// The row's laid-out height; none while the row is not laid out.
    virtual std::optional<double> rowHeight(const QString &key) const = 0;
    /// Brings the row to the viewport's top; false when there is no such row.
    virtual bool positionAtRow(const QString &key) = 0;
    /// Moves contentY to `to` over a short eased animation; the pinning hears of a finished
    /// disarm animation through `ChatScrollPinning::disarmAnimationFinished`.
    virtual void animateContentY(Animation which, double to) = 0;
    virtual void stopAnimation(Animation which) = 0;
    virtual bool isAnimating(Animation which) const = 0;
};

class ChatScrollPinning : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// The ListView it drives and the model of its rows.
    Q_PROPERTY(QObject *list READ list WRITE setList NOTIFY listChanged)
    Q_PROPERTY(tl::ChatRowListModel *rowModel READ rowModel WRITE setRowModel NOTIFY rowModelChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(bool forceBottomActive READ forceBottomActive NOTIFY stateChanged)
    Q_PROPERTY(bool userScrolling READ userScrolling NOTIFY stateChanged)
    Q_PROPERTY(bool buttonVisible READ buttonVisible NOTIFY stateChanged)
    Q_PROPERTY(bool spacerArmed READ spacerArmed NOTIFY stateChanged)
    Q_PROPERTY(bool pinSettling READ pinSettling NOTIFY stateChanged)
    Q_PROPERTY(QString pinnedKey READ pinnedKey NOTIFY stateChanged)
public:
    static constexpr int kFrameMs = 16;
    static constexpr int kForceTickMs = 120;
    static constexpr int kForceWindowMs = 3000;
    static constexpr int kButtonMs = 3000;
    static constexpr double kNearBottom = 120;
    static constexpr int kRelayoutMs = 600;

    explicit ChatScrollPinning(QObject *parent = nullptr);
    ~ChatScrollPinning() override;

    /// Drives the given view instead of a ListView (tests).
    void setView(std::shared_ptr<ChatScrollView> view);

    QObject *list() const { return _list; }
    void setList(QObject *list);
    ChatRowListModel *rowModel() const { return _rowModel; }
    void setRowModel(ChatRowListModel *model);
    bool busy() const { return _busy; }
    void setBusy(bool busy);

    bool forceBottomActive() const { return _forceBottomActive; }
    bool userScrolling() const { return _userScrolling; }
    bool buttonVisible() const { return _buttonVisible; }
    bool spacerArmed() const { return _spacerArmed; }
    bool pinSettling() const { return _pinSettling; }
    QString pinnedKey() const { return _pinnedKey; }

    Q_INVOKABLE double minY() const;
    Q_INVOKABLE double maxY() const;
    Q_INVOKABLE double distanceToBottom() const;
    /// Within 120 px of the bottom, or no list shown.
    Q_INVOKABLE bool isNearBottom() const;
    /// The pinned row's top relative to the viewport's top; null while it is not laid out.
    Q_INVOKABLE QVariant pinnedRowViewportY() const;

    // What happened to the view.
    Q_INVOKABLE void conversationOpened();
    Q_INVOKABLE void startForceBottomWindow();
    Q_INVOKABLE void scrollToBottom(bool animate);
    Q_INVOKABLE void userScrollStarted();
    Q_INVOKABLE void userScrollEnded();
    Q_INVOKABLE void contentYChanged();
    Q_INVOKABLE void contentHeightChanged();
    /// The view's width or height changed (a window resize, the coding workspace opening or
    /// closing beside it): a view that sat near its end stays at the end while the rows wrap anew.
    Q_INVOKABLE void geometryChanged();
    /// Hidden (the window switched to its other layout), the list cannot follow its end and may
    /// shrink under its position; shown again, one that followed the end goes back to it, and none
    /// is left scrolled past its end.
    Q_INVOKABLE void visibilityChanged(bool visible);
    Q_INVOKABLE void hideScrollToBottomButton();
    // What happened to the rows.
    Q_INVOKABLE void hydrated();
    /// Call before the new rows are laid out: nearness is judged against the old geometry.
    Q_INVOKABLE void tailAppended();
    Q_INVOKABLE void userPromptAppended(const QString &key);
    /// The user unfolds the row `key` (a group of steps); call before it grows. Once laid out,
    /// what it unfolded is brought into view (above the cards and the composer under the list),
    /// the row's top kept on screen; a view that sat at its end goes on showing the end, as far
    /// as that top allows.
    Q_INVOKABLE void rowUnfolding(const QString &key);

    // The timers' steps (public so that the table test can step them one by one).
    void convergePass();
    void forceTick();
    void stopForceBottomWindow();
    void settlePass();
    void disarmAnimationFinished();
    void scrollAnimationFinished();
    void revealPass();
    bool timerActive(const char *name) const;
    void relayoutEnded() { _relayoutTimer.stop(); }

Q_SIGNALS:
    void listChanged();
    void rowModelChanged();
    void busyChanged();
    void stateChanged();

private:
    void jumpToBottomConverge();
    bool _endOnShow = true;
    void startPin(const QString &key);
    void applyPinnedTarget();
    void resetPinState();
    void disarmSpacer();
    void removeSpacerNow();
    /// A view held past its end (its content shrank or the pane grew taller under it) comes back
    /// to its end: an empty band under the last row is never what the user left.
    void keepWithinEnd();
    void onUserScrolled();
    /// Runs `step` once the events being handled now are done (the view lays out first).
    void later(std::function<void()> step);

    std::shared_ptr<ChatScrollView> _view;
    QPointer<QObject> _list;
    QPointer<ChatRowListModel> _rowModel;
    bool _busy = false;

    bool _forceBottomActive = false;
    bool _userScrolling = false;
    bool _buttonVisible = false;
    bool _spacerArmed = false;
    bool _spacerDisarming = false;
    double _pinAnchor = 0;
    QString _pinnedKey;
    bool _pinSettling = false;
    double _lastMaxY = 0;
    int _convergePasses = 0;
    int _settlePasses = 0;
    QString _revealKey;
    bool _revealFromEnd = false;
    int _revealPasses = 0;

    QTimer _convergeTimer;
    QTimer _forceTicker;
    QTimer _forceTimeout;
    QTimer _settleTimer;
    QTimer _hideTimer;
    QTimer _relayoutTimer;  // runs while the rows wrap anew after a geometry change
    QTimer _revealTimer;
};

}  // namespace tl
