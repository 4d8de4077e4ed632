#include "app/chat/chat_scroll_pinning.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QQuickItem>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tl {

namespace {

constexpr int kConvergeMaxPasses = 10;
constexpr int kSettleMaxPasses = 9;
constexpr int kAnimationMs = 220;
// An unfolded row lays out over a frame or two (its cards build, their text wraps): the reveal
// looks again for a few frames.
constexpr int kRevealPasses = 6;

/// A QML ListView, read and moved through its properties and invokable methods.
class ListViewScrollView : public ChatScrollView {
public:
    ListViewScrollView(QObject *list, ChatScrollPinning *owner) : _list(list) {
        for (QPropertyAnimation *animation : {&_scroll, &_disarm}) {
            animation->setTargetObject(list);
            animation->setPropertyName("contentY");
            animation->setDuration(kAnimationMs);
            animation->setEasingCurve(QEasingCurve::OutCubic);
        }
        QObject::connect(&_disarm, &QPropertyAnimation::finished, owner, &ChatScrollPinning::disarmAnimationFinished);
        QObject::connect(&_scroll, &QPropertyAnimation::finished, owner, &ChatScrollPinning::scrollAnimationFinished);
    }
    void setRowModel(ChatRowListModel *model) { _model = model; }

    bool isVisible() const override { return _list && _list->property("visible").toBool(); }
    double contentY() const override { return number("contentY"); }
    void setContentY(double y) override {
        if (_list) _list->setProperty("contentY", y);
    }
    double minY() const override { return number("originY") - number("topMargin"); }
    double maxY() const override {
        return std::max(minY(), number("originY") + number("contentHeight") + number("bottomMargin") - number("height"));
    }
    double height() const override { return number("height"); }
    std::optional<double> rowViewportY(const QString &key) const override {
        const int index = indexOf(key);
        if (index < 0) return std::nullopt;
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(_list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
        if (!item) return std::nullopt;
        return item->y() - contentY();
    }
    std::optional<double> rowHeight(const QString &key) const override {
        const int index = indexOf(key);
        if (index < 0) return std::nullopt;
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(_list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
        if (!item) return std::nullopt;
        return item->height();
    }
    bool positionAtRow(const QString &key) override {
        const int index = indexOf(key);
        if (index < 0) return false;
        constexpr int beginning = 0;  // ListView.Beginning
        QMetaObject::invokeMethod(_list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, beginning));
        return true;
    }
    void animateContentY(Animation which, double to) override {
        QPropertyAnimation &animation = of(which);
        animation.setEndValue(to);
        animation.start();
    }
    void stopAnimation(Animation which) override { of(which).stop(); }
    bool isAnimating(Animation which) const override {
        return const_cast<ListViewScrollView *>(this)->of(which).state() == QAbstractAnimation::Running;
    }

private:
    double number(const char *name) const { return _list ? _list->property(name).toDouble() : 0; }
    int indexOf(const QString &key) const { return _list && _model ? _model->indexOfKey(key) : -1; }
    QPropertyAnimation &of(Animation which) { return which == Animation::scroll ? _scroll : _disarm; }

    QPointer<QObject> _list;
    QPointer<ChatRowListModel> _model;
    QPropertyAnimation _scroll;
    QPropertyAnimation _disarm;
};

/// Emits stateChanged once, when a step changed what QML binds to.
class StateNotice {
public:
    explicit StateNotice(ChatScrollPinning *pinning) : _pinning(pinning), _before(snapshot()) {}
    ~StateNotice() {
        if (snapshot() != _before) emit _pinning->stateChanged();
    }

private:
    using Snapshot = std::tuple<bool, bool, bool, bool, bool, QString>;
    Snapshot snapshot() const {
        return {_pinning->forceBottomActive(), _pinning->userScrolling(), _pinning->buttonVisible(),
                _pinning->spacerArmed(), _pinning->pinSettling(), _pinning->pinnedKey()};
    }
    ChatScrollPinning *_pinning;
    Snapshot _before;
};

}  // namespace

ChatScrollPinning::ChatScrollPinning(QObject *parent) : QObject(parent) {
    _convergeTimer.setObjectName(QStringLiteral("converge"));
    _convergeTimer.setSingleShot(true);
    _convergeTimer.setInterval(kFrameMs);
    connect(&_convergeTimer, &QTimer::timeout, this, &ChatScrollPinning::convergePass);
    _forceTicker.setObjectName(QStringLiteral("forceTicker"));
    _forceTicker.setInterval(kForceTickMs);
    connect(&_forceTicker, &QTimer::timeout, this, &ChatScrollPinning::forceTick);
    _forceTimeout.setObjectName(QStringLiteral("forceTimeout"));
    _forceTimeout.setSingleShot(true);
    _forceTimeout.setInterval(kForceWindowMs);
    connect(&_forceTimeout, &QTimer::timeout, this, &ChatScrollPinning::stopForceBottomWindow);
    _settleTimer.setObjectName(QStringLiteral("settle"));
    _settleTimer.setSingleShot(true);
    _settleTimer.setInterval(kFrameMs);
    connect(&_settleTimer, &QTimer::timeout, this, &ChatScrollPinning::settlePass);
    _hideTimer.setObjectName(QStringLiteral("hide"));
    _hideTimer.setSingleShot(true);
    _hideTimer.setInterval(kButtonMs);
    connect(&_hideTimer, &QTimer::timeout, this, &ChatScrollPinning::hideScrollToBottomButton);
    _relayoutTimer.setObjectName(QStringLiteral("relayout"));
    _relayoutTimer.setSingleShot(true);
    _relayoutTimer.setInterval(kRelayoutMs);
    _revealTimer.setObjectName(QStringLiteral("reveal"));
    _revealTimer.setSingleShot(true);
    _revealTimer.setInterval(kFrameMs);
    connect(&_revealTimer, &QTimer::timeout, this, &ChatScrollPinning::revealPass);
}

ChatScrollPinning::~ChatScrollPinning() = default;

void ChatScrollPinning::setView(std::shared_ptr<ChatScrollView> view) { _view = std::move(view); }

void ChatScrollPinning::setList(QObject *list) {
    if (_list == list) return;
    _list = list;
    auto view = list ? std::make_shared<ListViewScrollView>(list, this) : nullptr;
    if (view) view->setRowModel(_rowModel);
    _view = view;
    emit listChanged();
}

void ChatScrollPinning::setRowModel(ChatRowListModel *model) {
    if (_rowModel == model) return;
    _rowModel = model;
    if (auto view = std::dynamic_pointer_cast<ListViewScrollView>(_view)) view->setRowModel(model);
    emit rowModelChanged();
}

void ChatScrollPinning::setBusy(bool busy) {
    if (_busy == busy) return;
    _busy = busy;
    emit busyChanged();
    if (!busy && _spacerArmed) later([this] { disarmSpacer(); });
}

double ChatScrollPinning::minY() const { return _view ? _view->minY() : 0; }
double ChatScrollPinning::maxY() const { return _view ? _view->maxY() : 0; }
double ChatScrollPinning::distanceToBottom() const { return _view ? _view->maxY() - _view->contentY() : 0; }
bool ChatScrollPinning::isNearBottom() const { return !_view || !_view->isVisible() || distanceToBottom() <= kNearBottom; }

QVariant ChatScrollPinning::pinnedRowViewportY() const {
    const std::optional<double> y = _view ? _view->rowViewportY(_pinnedKey) : std::nullopt;
    return y ? QVariant(*y) : QVariant();
}

bool ChatScrollPinning::timerActive(const char *name) const {
    for (const QTimer *timer : {&_convergeTimer, &_forceTicker, &_forceTimeout, &_settleTimer, &_hideTimer, &_relayoutTimer, &_revealTimer})
        if (timer->objectName() == QLatin1String(name)) return timer->isActive();
    return false;
}

void ChatScrollPinning::later(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// ---- holding the bottom ----

void ChatScrollPinning::jumpToBottomConverge() {
    _convergePasses = 0;
    convergePass();
}

// Jumps to the end, then again after each frame while laying out the newly shown rows moves the
// end (at most 10 passes). The end may move up as well as down: a spacer just disarmed still
// counts in the content until the list lays out its footer again, so a first jump can land past
// the end that the next layout leaves.
void ChatScrollPinning::convergePass() {
    if (!_view || !_view->isVisible() || _convergePasses >= kConvergeMaxPasses) return;
    _convergePasses += 1;
    if (std::abs(distanceToBottom()) > 1) {
        _view->setContentY(_view->maxY());
        _convergeTimer.start();
    }
}

void ChatScrollPinning::scrollToBottom(bool animate) {
    if (!_view || !_view->isVisible()) return;
    if (animate) {
        _view->stopAnimation(ChatScrollView::Animation::scroll);
        _view->animateContentY(ChatScrollView::Animation::scroll, _view->maxY());
    } else {
        jumpToBottomConverge();
    }
    _lastMaxY = _view->maxY();
}

void ChatScrollPinning::startForceBottomWindow() {
    StateNotice notice(this);
    _forceBottomActive = true;
    _forceTicker.start();
    _forceTimeout.start();
}

void ChatScrollPinning::stopForceBottomWindow() {
    StateNotice notice(this);
    _forceBottomActive = false;
    _forceTicker.stop();
    _forceTimeout.stop();
}

void ChatScrollPinning::forceTick() {
    if (_forceBottomActive && !_userScrolling && _view && _view->isVisible() && std::abs(distanceToBottom()) > 1)
        _view->setContentY(_view->maxY());
}

// ---- pin-to-question ----

void ChatScrollPinning::startPin(const QString &key) {
    stopForceBottomWindow();
    _convergeTimer.stop();
    if (_view) _view->stopAnimation(ChatScrollView::Animation::scroll);
    _spacerArmed = true;
    _spacerDisarming = false;
    _pinnedKey = key;
    _pinSettling = true;
    _settlePasses = 0;
    _settleTimer.start();
}

// Brings the pinned row to the top of the viewport, one step per frame (the spacer and the row
// itself only exist after a layout), giving up after 9 passes.
void ChatScrollPinning::settlePass() {
    StateNotice notice(this);
    if (!_spacerArmed || !_view) return;
    if (_settlePasses >= kSettleMaxPasses || !_view->isVisible()) {
        _pinSettling = false;
        applyPinnedTarget();
        return;
    }
    _settlePasses += 1;
    const std::optional<double> y = _view->rowViewportY(_pinnedKey);
    if (!y) {
        if (!_view->positionAtRow(_pinnedKey)) _view->setContentY(_view->maxY());
        _settleTimer.start();
    } else if (std::abs(*y) > 1.5) {
        _view->setContentY(std::clamp(_view->contentY() + *y, _view->minY(), _view->maxY()));
        _settleTimer.start();
    } else {
        _pinSettling = false;
        _pinAnchor = _view->contentY();
        applyPinnedTarget();
    }
}

// The pinned question stays at the top until its answer outgrows the viewport; then the view
// follows the answer's end.
void ChatScrollPinning::applyPinnedTarget() {
    if (!_spacerArmed || _userScrolling || _pinSettling || !_view || !_view->isVisible()) return;
    const double follow = _view->maxY() - _view->height();
    const double target = std::max(_view->minY(), std::min(_view->maxY(), std::max(_pinAnchor, follow)));
    if (std::abs(_view->contentY() - target) > 0.5) _view->setContentY(target);
}

void ChatScrollPinning::resetPinState() {
    _pinSettling = false;
    _pinnedKey.clear();
}

void ChatScrollPinning::disarmSpacer() {
    if (!_spacerArmed || _spacerDisarming || !_view) return;
    _spacerDisarming = true;
    const double target = std::max(_view->minY(), std::min(_view->maxY(), _view->maxY() - _view->height()));
    if (_view->isVisible() && std::abs(_view->contentY() - target) >= 1) {
        _view->animateContentY(ChatScrollView::Animation::disarm, target);
    } else {
        disarmAnimationFinished();
    }
}

void ChatScrollPinning::disarmAnimationFinished() {
    StateNotice notice(this);
    _spacerDisarming = false;
    resetPinState();
    _spacerArmed = false;
    // The answer's end met the viewport's bottom; keep it there once the spacer is gone.
    later([this] {
        if (!_userScrolling) jumpToBottomConverge();
    });
}

void ChatScrollPinning::removeSpacerNow() {
    if (_view) _view->stopAnimation(ChatScrollView::Animation::disarm);
    _settleTimer.stop();
    _spacerDisarming = false;
    resetPinState();
    _spacerArmed = false;
    keepWithinEnd();
}

// ---- the user's own scrolling ----

void ChatScrollPinning::userScrollStarted() {
    StateNotice notice(this);
    _userScrolling = true;
    stopForceBottomWindow();
    _relayoutTimer.stop();
    _convergeTimer.stop();
    _revealTimer.stop();
    _revealKey.clear();
    if (_view) _view->stopAnimation(ChatScrollView::Animation::scroll);
    if (_spacerArmed) removeSpacerNow();
    onUserScrolled();
}

void ChatScrollPinning::userScrollEnded() {
    StateNotice notice(this);
    _userScrolling = false;
    _lastMaxY = maxY();
}

void ChatScrollPinning::contentYChanged() {
    StateNotice notice(this);
    if (_userScrolling) onUserScrolled();
}

// While an answer streams, or the rows wrap anew after the view's geometry changed, a view that
// sat near the bottom follows its growth; a pinned question follows its answer instead. (Idle,
// the list's estimates of rows not yet built change its height too: that must not move the view.)
void ChatScrollPinning::contentHeightChanged() {
    if (!_view) return;
    if (_spacerArmed) {
        if (_busy) applyPinnedTarget();
    } else if ((_busy || _relayoutTimer.isActive()) && !_userScrolling && _revealKey.isEmpty() &&
               !_view->isAnimating(ChatScrollView::Animation::scroll) &&
               _lastMaxY - _view->contentY() <= kNearBottom) {
        _view->setContentY(_view->maxY());
    }
    keepWithinEnd();
    _lastMaxY = _view->maxY();
}

void ChatScrollPinning::geometryChanged() {
    if (!_view) return;
    if (!_userScrolling && !_spacerArmed && _lastMaxY - _view->contentY() <= kNearBottom) {
        _view->setContentY(_view->maxY());
        _relayoutTimer.start();
    }
    keepWithinEnd();
    _lastMaxY = _view->maxY();
}

void ChatScrollPinning::keepWithinEnd() {
    if (!_view || _userScrolling || _view->isAnimating(ChatScrollView::Animation::disarm)) return;
    if (_view->contentY() <= _view->maxY() + 0.5) return;
    // An animation to the end that has already passed the end as it is now would go on to the
    // end it was aimed at: it stops here instead.
    _view->stopAnimation(ChatScrollView::Animation::scroll);
    _view->setContentY(_view->maxY());
}

// An animation to the end was aimed at the end as it was when it started; the content may have
// shrunk meanwhile (the pin's spacer went once its layout caught up), leaving it past the end.
// The end may also have moved on while the animation ran: rows laying out anew end at the end.
void ChatScrollPinning::scrollAnimationFinished() {
    if (_view && _relayoutTimer.isActive() && !_userScrolling && !_spacerArmed) _view->setContentY(_view->maxY());
    keepWithinEnd();
}

void ChatScrollPinning::rowUnfolding(const QString &key) {
    if (!_view || !_view->isVisible() || _userScrolling) return;
    // The user's unfolding decides where the view goes: neither the hold at the bottom after
    // opening, nor a streaming answer's growth, nor a re-wrap after a resize may carry the row's
    // header away meanwhile.
    StateNotice notice(this);
    stopForceBottomWindow();
    _relayoutTimer.stop();
    _revealKey = key;
    _revealFromEnd = distanceToBottom() <= 2;
    _revealPasses = 0;
    later([this] { revealPass(); });
}

void ChatScrollPinning::revealPass() {
    _revealTimer.stop();
    if (!_view || !_view->isVisible() || _userScrolling || _revealKey.isEmpty()) return;
    _revealPasses += 1;
    const std::optional<double> top = _view->rowViewportY(_revealKey);
    const std::optional<double> height = _view->rowHeight(_revealKey);
    if (top && height && !_spacerArmed) {
        const double y = _view->contentY();
        // The row's end meets the viewport's bottom (or the list's end, from the end), but the
        // row's own top never leaves the viewport: a tall group shows from its header down.
        double target = _revealFromEnd ? _view->maxY() : y + std::max(0.0, *top + *height - _view->height());
        target = std::min({target, y + std::max(0.0, *top), _view->maxY()});
        if (target > y + 0.5) _view->setContentY(target);
    }
    if (_revealPasses < kRevealPasses) _revealTimer.start();
    else _revealKey.clear();
}

void ChatScrollPinning::visibilityChanged(bool visible) {
    if (!_view) return;
    if (!visible) {
        _endOnShow = !_userScrolling && distanceToBottom() <= kNearBottom;
    } else if (_endOnShow) {
        jumpToBottomConverge();
    } else if (_view->contentY() > _view->maxY()) {
        _view->setContentY(_view->maxY());
    }
}

// ---- the scroll-to-bottom button ----

void ChatScrollPinning::onUserScrolled() {
    if (isNearBottom()) {
        hideScrollToBottomButton();
    } else {
        _buttonVisible = true;
        _hideTimer.start();
    }
}

void ChatScrollPinning::hideScrollToBottomButton() {
    StateNotice notice(this);
    _hideTimer.stop();
    _buttonVisible = false;
}

// ---- the rows ----

void ChatScrollPinning::conversationOpened() {
    StateNotice notice(this);
    _userScrolling = false;
    removeSpacerNow();
    hideScrollToBottomButton();
    startForceBottomWindow();
}

void ChatScrollPinning::hydrated() {
    if (_userScrolling || _spacerArmed) return;
    startForceBottomWindow();
    later([this] { scrollToBottom(false); });
}

void ChatScrollPinning::tailAppended() {
    const bool near = isNearBottom();
    if (_spacerArmed || _userScrolling) return;
    // A row added while no turn runs (a notice, a recap) wraps its text over the next frames:
    // the view follows that growth as it does a relayout's.
    if (near || _forceBottomActive) _relayoutTimer.start();
    if (near || _forceBottomActive)
        later([this] {
            if (!_spacerArmed && !_userScrolling) scrollToBottom(!_forceBottomActive);
        });
}

void ChatScrollPinning::userPromptAppended(const QString &key) {
    StateNotice notice(this);
    if (!_userScrolling) startPin(key);
}

}  // namespace tl
