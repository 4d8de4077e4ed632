/*
 * Keeps one process-wide record of the current toast and drives its display through signals on an
 * overlay object. Showing a toast dismisses the previous one, fills the record, emits toastShown
 * and starts a single-shot timer; the timeout and a pressed action end in the same dismiss. Calls
 * from the overlay carry the toast's id, so a late call for a replaced toast is ignored.
 */
#include "app/toast.h"

namespace tl {
namespace {
struct Slots {
    QPointer<ToastOverlay> root;
    // The current entry: its overlay and id; drawn once its first frame is on screen.
    QPointer<ToastOverlay> entryOverlay;
    // 0 means that no toast is current; real ids count up from 1.
    int entryId = 0;
    bool drawn = false;
    std::function<void()> action;
    QTimer *timer = nullptr;
    int duration = 0;
    int nextId = 1;
};
Slots &s() {
    static Slots state;
    return state;
}
QTimer &timer() {
    if (!s().timer) {
        s().timer = new QTimer();
        s().timer->setSingleShot(true);
        QObject::connect(s().timer, &QTimer::timeout, [] { AppToast::dismiss(); });
    }
    return *s().timer;
}
}  // namespace

QString toastTypeName(AppToastType type) {
    switch (type) {
    case AppToastType::success: return QStringLiteral("success");
    case AppToastType::error: return QStringLiteral("error");
    case AppToastType::info: return QStringLiteral("info");
    case AppToastType::warning: return QStringLiteral("warning");
    }
    return {};
}

void ToastOverlay::markDrawn(int id) {
    // dismiss() passes this flag on as `animate`, so a toast that was never drawn is removed
    // without a slide.
    if (s().entryOverlay == this && s().entryId == id) s().drawn = true;
}

void ToastOverlay::pressAction(int id) {
    if (s().entryOverlay != this || s().entryId != id) return;
    // Copied because the action may itself show or dismiss a toast, which clears the stored
    // function while it is still running.
    auto action = s().action;
    if (action) action();
    AppToast::dismiss();
}

void AppToast::success(const QString &message) { show(message, AppToastType::success); }
void AppToast::error(const QString &message) { show(message, AppToastType::error); }
void AppToast::info(const QString &message, std::optional<int> d) { show(message, AppToastType::info, d); }
void AppToast::warning(const QString &message, std::optional<int> d) { show(message, AppToastType::warning, d); }

void AppToast::show(const QString &message, AppToastType type, std::optional<int> durationMs) {
    if (!s().root) return;
    showOnOverlay(s().root, message, type, durationMs);
}

void AppToast::showOnOverlay(ToastOverlay *overlay, const QString &message, AppToastType type, std::optional<int> durationMs,
                             const QString &actionLabel, std::function<void()> onAction) {
    if (!overlay) return;
    dismiss();
    const bool hasAction = !actionLabel.isEmpty() && bool(onAction);
    // An explicit duration wins. A label without a callback, or a callback without a label, counts
    // as no action and gets 2200 ms.
    const int duration = durationMs.value_or(hasAction ? 4500 : 2200);
    auto &st = s();
    st.entryOverlay = overlay;
    st.entryId = st.nextId++;
    st.drawn = false;
    st.action = hasAction ? std::move(onAction) : std::function<void()>();
    st.duration = duration;
    Q_EMIT overlay->toastShown(st.entryId, message, toastTypeName(type), hasAction ? actionLabel : QString(), hasAction);
    timer().start(duration);
}

QPointer<ToastOverlay> AppToast::captureOverlay() { return s().root; }

void AppToast::dismiss() {
    timer().stop();
    auto &st = s();
    QPointer<ToastOverlay> overlay = st.entryOverlay;
    const int id = st.entryId;
    const bool drawn = st.drawn;
    // The record is cleared before the signal goes out, so a slot that calls back into AppToast
    // finds no current toast.
    st.entryOverlay = nullptr;
    st.entryId = 0;
    st.drawn = false;
    st.action = nullptr;
    st.duration = 0;
    if (overlay && id) Q_EMIT overlay->toastRemoved(id, drawn);
}

void AppToast::setRootOverlay(ToastOverlay *overlay) { s().root = overlay; }
int AppToast::currentId() { return s().entryId; }
int AppToast::currentDurationMs() { return s().entryId ? s().duration : 0; }

}  // namespace tl
