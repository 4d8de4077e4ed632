/*
 * Keeps the coding panel's widths and the window's frame in step across three places: the
 * LayoutState the pages render from, the LayoutRecord cached in one process-wide ManagerState, and
 * the user's JSON file. restoreLayout has to run first, because it fetches the user id, loads that
 * user's record and pushes it to the state and the window. Opening, closing and hiding parts then
 * change state and record, adjust the window and persist. The save functions touch the record
 * alone, and applyResize the state alone. Until a non-empty user id is cached, changes stay in
 * memory and nothing is written.
 */
#include "app/app_layout_manager.h"

#include <QFile>

#include <cmath>

#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "utils/log.h"

namespace tl {
namespace {

// The window is a borrowed pointer, so whoever passes it to setWindow keeps it alive or clears it
// there. cachedUserId names the user that record belongs to; an absent record means nothing was
// loaded and nothing has been changed yet.
struct ManagerState {
    LayoutWindow *window = nullptr;
    std::function<std::optional<QString>()> userIdSource;
    std::optional<QString> cachedUserId;
    std::optional<LayoutRecord> record;
};
ManagerState &m() {
    static ManagerState s;
    return s;
}

// Creates a default record on first use. Its hasStored is false, which makes openCodingPanel take
// the first-opening path and restoreLayout leave the state alone.
LayoutRecord &ensureState() {
    if (!m().record) m().record = LayoutRecord{};
    return *m().record;
}

// Quietly does nothing without a user or a record, so callers may call it after any change. The
// result of the write is dropped: a failed write leaves the cached record as the current one.
void persist() {
    if (!m().cachedUserId || m().cachedUserId->isEmpty() || !m().record) return;
    AppLayoutManager::writeLayout(*m().cachedUserId, *m().record);
}

// Falls back to 1920 by 1080 at the origin when there is no window or it reports an empty screen,
// so the clamping below has a real area to work with.
QRectF screenBounds() {
    if (m().window) {
        const QRectF s = m().window->screenBounds();
        if (s.isValid() && !s.isEmpty()) return s;
    }
    return QRectF(0, 0, 1920, 1080);
}

std::optional<QRectF> validated(const std::optional<QRectF> &frame) {
    if (!frame) return std::nullopt;
    return AppLayoutManager::validateFrame(*frame, screenBounds());
}

// Logs a window operation that throws a std::exception and carries on. applyWindowFrame wraps its
// three calls one by one, so a refused position does not prevent the size from being set.
void guarded(const char *what, const QString &tag, const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[layout] %1(%2) failed: %3").arg(QString::fromLatin1(what), tag, QString::fromUtf8(e.what())));
    }
}

void applyWindowFrame(const QRectF &frame, QSizeF minimum, const QString &tag) {
    LayoutWindow *w = m().window;
    if (!w) return;
    guarded("setPosition", tag, [&] { w->setPosition(frame.x(), frame.y()); });
    guarded("setSize", tag, [&] { w->setSize(frame.width(), frame.height()); });
    guarded("setMinimumSize", tag, [&] { w->setMinimumSize(minimum.width(), minimum.height()); });
}

double minOpenWidth(const LayoutState &state) {
    return AppLayoutManager::codingMinWindowWidth(!state.chatHidden(), !state.explorerHidden());
}

// Passes the hidden flags negated, since fitCodingWidthsFor asks what is shown. Both widths are
// written back even when the explorer is hidden; its width is then kept for the next time it is
// shown.
void fitCodingWidths(LayoutState &state, double windowWidth) {
    const CodingWidths fit = AppLayoutManager::fitCodingWidthsFor(!state.chatHidden(), !state.explorerHidden(),
                                                                  state.editorWidth(), state.explorerWidth(), windowWidth);
    state.setEditorWidth(fit.editor);
    state.setExplorerWidth(fit.explorer);
}

// The frame for opening the panel when no usable open frame is remembered: the closed frame
// widened to the minimum, or a strip of minimum width over the full screen height. A closed frame
// 640 wide with a minimum of 800 opens 800 wide at the same place. validateFrame may cut it down
// again on a screen narrower than that; a frame it rejects is used as it is.
QRectF fallbackOpenFrame(const LayoutRecord &record, double minWidth) {
    const QRectF screen = screenBounds();
    QRectF frame;
    if (record.closeFrame) {
        frame = QRectF(record.closeFrame->x(), record.closeFrame->y(), std::max(minWidth, record.closeFrame->width()),
                       record.closeFrame->height());
    } else {
        frame = QRectF(screen.x(), screen.y(), minWidth, screen.height());
    }
    return AppLayoutManager::validateFrame(frame, screen).value_or(frame);
}

// Common end of hiding or showing a part. It expects the state's hidden flags to be set already,
// because the minimum width is computed from them.
void afterPartVisibilityChanged(LayoutState &state, LayoutRecord &record) {
    const double minWidth = minOpenWidth(state);
    if (LayoutWindow *w = m().window) {
        try {
            w->setMinimumSize(minWidth, 400);
            const QSizeF size = w->size();
            if (size.width() < minWidth) {
                // Set before the window is resized, so that an applyResize call for this same
                // width sees a difference of zero and does not hand the added width to the editor
                // a second time.
                state.setLastWindowWidth(minWidth);
                w->setSize(minWidth, size.height());
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[layout] part visibility window ops failed: ") + QString::fromUtf8(e.what()));
        }
    }
    // Zero means that no window width is known yet, and fitting against it would squeeze both
    // parts to their minimum.
    if (state.lastWindowWidth() > 0) fitCodingWidths(state, state.lastWindowWidth());
    record.hasStored = true;
    record.explorerWidth = state.explorerWidth();
    record.editorWidth = state.editorWidth();
    persist();
}

// An absent frame is written as null, which readFrame takes back as absent.
Json frameJson(const std::optional<QRectF> &frame) {
    if (!frame) return nullptr;
    Json j = Json::object();
    j["x"] = frame->x();
    j["y"] = frame->y();
    j["w"] = frame->width();
    j["h"] = frame->height();
    return j;
}

// Throws on a value of the wrong kind (the whole file then counts as unreadable).
double readNumber(const Json &obj, const char *key, double fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw std::runtime_error("not a number");
    return it->get<double>();
}
// A missing or null key counts as false; another type throws, which makes fromJson reject the
// whole record.
bool readBool(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw std::runtime_error("not a boolean");
    return it->get<bool>();
}
// A frame that is not an object, or lacks one of its four numbers, is dropped by itself while the
// rest of the record is kept. A coordinate of the wrong type, such as a string, throws and costs
// the whole record.
std::optional<QRectF> readFrame(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return std::nullopt;
    double v[4];
    const char *names[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        auto f = it->find(names[i]);
        if (f == it->end() || f->is_null()) return std::nullopt;
        if (!f->is_number()) throw std::runtime_error("not a number");
        v[i] = f->get<double>();
    }
    return QRectF(v[0], v[1], v[2], v[3]);
}

}  // namespace

Json LayoutRecord::toJson() const {
    Json j = Json::object();
    j["explorerWidth"] = explorerWidth;
    j["editorWidth"] = editorWidth;
    j["panelOpen"] = panelOpen;
    j["hasStored"] = hasStored;
    j["explorerHidden"] = explorerHidden;
    j["chatHidden"] = chatHidden;
    j["openFrame"] = frameJson(openFrame);
    j["closeFrame"] = frameJson(closeFrame);
    return j;
}

// Missing keys take the same defaults as a fresh LayoutRecord, so a file without some of the
// fields still loads.
std::optional<LayoutRecord> LayoutRecord::fromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    try {
        LayoutRecord r;
        r.explorerWidth = readNumber(json, "explorerWidth", 300);
        r.editorWidth = readNumber(json, "editorWidth", 500);
        r.panelOpen = readBool(json, "panelOpen");
        r.hasStored = readBool(json, "hasStored");
        r.explorerHidden = readBool(json, "explorerHidden");
        r.chatHidden = readBool(json, "chatHidden");
        r.openFrame = readFrame(json, "openFrame");
        r.closeFrame = readFrame(json, "closeFrame");
        return r;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void AppLayoutManager::setWindow(LayoutWindow *window) { m().window = window; }
void AppLayoutManager::setCurrentUserIdSource(std::function<std::optional<QString>()> source) {
    m().userIdSource = std::move(source);
}

// A missing, unopenable, blank or malformed file all give the same answer, an absent record, and
// the caller goes on as for a user with nothing stored.
std::optional<LayoutRecord> AppLayoutManager::loadLayout(const QString &userId) {
    QFile file(FileToolsSandbox::uiStatePath(userId));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = file.readAll();
    if (text.trimmed().isEmpty()) return std::nullopt;
    const auto json = parseJson(text);
    if (!json) return std::nullopt;
    return LayoutRecord::fromJson(*json);
}

bool AppLayoutManager::writeLayout(const QString &userId, const LayoutRecord &record) {
    return writeFileAtomic(FileToolsSandbox::uiStatePath(userId), QByteArray::fromStdString(record.toJson().dump(2)));
}

std::optional<LayoutRecord> AppLayoutManager::cachedRecord() { return m().record; }

// Forgets the user id source, the cached id and the record but keeps the window, so a test need
// not set it again. The file on disk is untouched.
void AppLayoutManager::resetForTesting() {
    LayoutWindow *w = m().window;
    m() = ManagerState{};
    m().window = w;
}

// The narrowest window that holds the shown parts: 246 for the editor, 250 more for the explorer
// with its divider, 304 more for the chat. With everything shown that is 246 + 250 + 304 = 800;
// with both hidden, 246.
double AppLayoutManager::codingMinWindowWidth(bool chatShown, bool explorerShown) {
    return kMinPart + (explorerShown ? kExplorerRoom : 0) + (chatShown ? kChatRoom : 0);
}

// Shrinks the parts until they fit, the editor first and the explorer only once the editor is at
// its minimum; spare room is not handed out. With both parts shown in a window of 1000, 692 is
// available, so editor 500 and explorer 300 become 392 and 300.
CodingWidths AppLayoutManager::fitCodingWidthsFor(bool chatShown, bool explorerShown, double editor, double explorer,
                                                  double windowWidth) {
    const double available = windowWidth - (chatShown ? kChatRoom : 0) - (explorerShown ? kDivider : 0);
    explorer = std::max(explorer, kMinPart);
    editor = std::max(editor, kMinPart);
    const double needed = editor + (explorerShown ? explorer : 0);
    if (needed <= available) return {editor, explorer};
    editor -= needed - available;
    // The editor cannot give all that is missing, so the explorer pays the rest. In a window of
    // 800, 492 is available: the editor would fall to 192, 54 short of 246, so the explorer goes
    // from 300 to 246 and the editor is put back to 246. In a still narrower window both stay at
    // 246 and overrun it.
    if (editor < kMinPart) {
        if (explorerShown) explorer = std::max(kMinPart, explorer - (kMinPart - editor));
        editor = kMinPart;
    }
    return {editor, explorer};
}

// The size is cut to the screen before the position is corrected, because the correction uses the
// final width and height. The result may still reach past the right or bottom edge, as long as its
// corner lies at least 128 inside that edge.
std::optional<QRectF> AppLayoutManager::validateFrame(const QRectF &frame, const QRectF &screen) {
    double left = frame.x(), top = frame.y(), width = frame.width(), height = frame.height();
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;
    left = std::max(left, screen.left());
    top = std::max(top, screen.top());
    width = std::min(width, screen.width());
    height = std::min(height, screen.height());
    // On a screen 1920 wide starting at 0 the limit is 1792. A frame 800 wide at 1850 is moved to
    // 1120, flush with the right edge, while one at 1700 stays where it is.
    if (left > screen.left() + screen.width() - kEdgeMargin) left = screen.left() + screen.width() - width;
    if (top > screen.top() + screen.height() - kEdgeMargin) top = screen.top() + screen.height() - height;
    left = std::max(left, screen.left());
    top = std::max(top, screen.top());
    return QRectF(left, top, width, height);
}

// The file is read only when the user id differs from the cached one; later calls for the same
// user reapply the record in memory. On a change of user the old record is dropped first, so it
// cannot be saved under the new id.
void AppLayoutManager::restoreLayout(LayoutState &state) {
    const std::optional<QString> userId = m().userIdSource ? m().userIdSource() : std::nullopt;
    if (userId != m().cachedUserId) {
        m().cachedUserId = userId;
        m().record.reset();
        if (userId && !userId->isEmpty()) m().record = loadLayout(*userId);
    }
    if (!m().record || !m().record->hasStored) return;
    LayoutRecord &record = *m().record;
    state.setExplorerWidth(record.explorerWidth);
    state.setEditorWidth(record.editorWidth);
    state.setExplorerHidden(record.explorerHidden);
    state.setChatHidden(record.chatHidden);
    state.setCodingPanelOpen(record.panelOpen);

    bool dirty = false;
    // Both frames are checked, not just the one in use, since either may come from a larger
    // screen. The corrected value replaces the stored one, and a frame that cannot be used becomes
    // absent.
    for (std::optional<QRectF> *frame : {&record.openFrame, &record.closeFrame}) {
        const auto checked = validated(*frame);
        if (checked != *frame) {
            *frame = checked;
            dirty = true;
        }
    }
    if (dirty) persist();

    // Without a usable frame for the current mode the window stays where it is; the widths and
    // flags above have been applied all the same.
    const auto frame = validated(record.panelOpen ? record.openFrame : record.closeFrame);
    if (!frame) return;
    state.setLastWindowWidth(frame->width());
    if (record.panelOpen) {
        applyWindowFrame(*frame, QSizeF(minOpenWidth(state), 400), QStringLiteral("restore"));
        fitCodingWidths(state, frame->width());
    } else {
        applyWindowFrame(*frame, QSizeF(400, 300), QStringLiteral("restore"));
    }
    auto &slot = record.panelOpen ? record.openFrame : record.closeFrame;
    if (slot != frame) slot = frame;
    persist();
}

// The first opening derives both frames from the present window; later ones reuse the remembered
// open frame. hasStored decides between them, and the save functions set it too, so a window
// position saved earlier already leads to the second path.
void AppLayoutManager::openCodingPanel(LayoutState &state) {
    LayoutRecord &record = ensureState();
    record.panelOpen = true;
    if (!record.hasStored) {
        // First opening: the workspace opens inside the window the user already has, widened
        // only as far as the panel needs and the screen allows. Without a window on screen the
        // default frame is the screen itself.
        const QRectF screen = screenBounds();
        const double minWidth = minOpenWidth(state);
        QRectF before;
        if (LayoutWindow *w = m().window) before = validateFrame(QRectF(w->position(), w->size()), screen).value_or(QRectF());
        QRectF open = screen;
        if (!before.isEmpty()) {
            open = before;
            // Widened to the minimum but not beyond the screen: a window 600 wide with a minimum
            // of 800 opens at 800, and one already 1000 wide keeps its width. If the wider frame
            // passes the right edge, it is shifted left.
            open.setWidth(std::min(std::max(before.width(), minWidth), screen.width()));
            if (open.right() > screen.right()) open.moveLeft(std::max(screen.left(), screen.right() - open.width()));
        } else {
            // Closing the panel again returns to a narrow strip when the earlier size is not known.
            before = QRectF(screen.x(), screen.y(), std::min(640.0, screen.width()), screen.height());
        }
        state.setExplorerWidth(300);
        // A wish rather than the final width: fitCodingWidths below cuts it to the window. With
        // both parts shown in a window of 1000, it ends at 392 beside an explorer of 300.
        state.setEditorWidth(976);
        state.setLastWindowWidth(open.width());
        state.setCodingPanelOpen(true);
        if (LayoutWindow *w = m().window) {
            try {
                w->setPosition(open.x(), open.y());
                w->setSize(open.width(), open.height());
                w->setMinimumSize(minWidth, 400);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[layout] first open window ops failed: ") + QString::fromUtf8(e.what()));
            }
        }
        fitCodingWidths(state, open.width());
        record.explorerWidth = state.explorerWidth();
        record.editorWidth = state.editorWidth();
        record.hasStored = true;
        record.openFrame = open;
        record.closeFrame = before;
    } else {
        state.setCodingPanelOpen(true);
        // Saved before the window is touched, so the open flag is on disk even if the steps below
        // do not finish.
        persist();
        const double minWidth = minOpenWidth(state);
        const QRectF frame = validated(record.openFrame).value_or(fallbackOpenFrame(record, minWidth));
        state.setLastWindowWidth(frame.width());
        applyWindowFrame(frame, QSizeF(minWidth, 400), QStringLiteral("open"));
        fitCodingWidths(state, frame.width());
        if (record.openFrame != frame) record.openFrame = frame;
    }
    persist();
}

// Returns the window to the frame remembered for the closed panel. The open frame and the part
// widths stay in the record for the next opening.
void AppLayoutManager::closeCodingPanel(LayoutState &state) {
    LayoutRecord &record = ensureState();
    record.panelOpen = false;
    state.setCodingPanelOpen(false);
    persist();
    const auto frame = validated(record.closeFrame);
    // With no closed frame to return to, the window keeps its size, and only the larger minimum
    // needed by the panel is lifted.
    if (!frame) {
        if (LayoutWindow *w = m().window) {
            try {
                w->setMinimumSize(400, 300);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[layout] setMinimumSize failed: ") + QString::fromUtf8(e.what()));
            }
        }
        return;
    }
    applyWindowFrame(*frame, QSizeF(400, 300), QStringLiteral("close"));
    if (record.closeFrame != frame) record.closeFrame = frame;
    persist();
}

// Ignored while the panel is closed or when nothing changes. A repeated call would otherwise move
// the explorer's room into the editor twice.
void AppLayoutManager::setExplorerHidden(LayoutState &state, bool hidden) {
    if (!state.codingPanelOpen() || state.explorerHidden() == hidden) return;
    LayoutRecord &record = ensureState();
    // The editor takes over the explorer's room and gives it back later, so the panel's total
    // width holds. With explorer 300 and editor 500, hiding makes the editor 804 and showing makes
    // it 500 again. If the editor is too narrow to give that much, the fitting in
    // afterPartVisibilityChanged lifts it to its minimum.
    const double room = state.explorerWidth() + kDivider;
    state.setEditorWidth(hidden ? state.editorWidth() + room : state.editorWidth() - room);
    state.setExplorerHidden(hidden);
    record.explorerHidden = hidden;
    afterPartVisibilityChanged(state, record);
}

void AppLayoutManager::setChatHidden(LayoutState &state, bool hidden) {
    if (!state.codingPanelOpen() || state.chatHidden() == hidden) return;
    LayoutRecord &record = ensureState();
    state.setChatHidden(hidden);
    record.chatHidden = hidden;
    afterPartVisibilityChanged(state, record);
}

// Growth goes to the editor alone; shrinking takes from the editor down to 246 and then from the
// explorer down to 246. Nothing is persisted here; saveCodingWidths records the widths.
void AppLayoutManager::applyResize(LayoutState &state, double newWidth) {
    const double last = state.lastWindowWidth();
    state.setLastWindowWidth(newWidth);
    // The first report has nothing to compare with and just sets the starting width.
    if (last <= 0) return;
    const double delta = newWidth - last;
    const double editor = state.editorWidth();
    if (delta >= 0) {
        state.setEditorWidth(editor + delta);
        return;
    }
    const double shrink = -delta;
    if (editor - shrink >= kMinPart) {
        state.setEditorWidth(editor - shrink);
        return;
    }
    // What the editor cannot give. With both parts at 300 and a window 100 narrower, the editor
    // gives 54 and the explorer the other 46, which leaves 246 and 254.
    const double overflow = shrink - (editor - kMinPart);
    if (!state.explorerHidden()) state.setExplorerWidth(std::max(kMinPart, state.explorerWidth() - overflow));
    state.setEditorWidth(kMinPart);
}

void AppLayoutManager::saveCodingWidths(double explorer, double editor) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    r.explorerWidth = explorer;
    r.editorWidth = editor;
    persist();
}

// The window functions edit the open frame and the main area functions the closed one. Each
// replaces its own part and keeps the rest, with stand-by values if no frame exists yet. The
// numbers are stored unchecked; validateFrame corrects them when the frame is next used.
void AppLayoutManager::saveWindowPosition(double x, double y) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    const QRectF base = r.openFrame.value_or(QRectF(x, y, 1200, 800));
    r.openFrame = QRectF(x, y, base.width(), base.height());
    persist();
}

void AppLayoutManager::saveWindowSize(double w, double h) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    const QRectF base = r.openFrame.value_or(QRectF(0, 0, w, h));
    r.openFrame = QRectF(base.x(), base.y(), w, h);
    persist();
}

void AppLayoutManager::saveMainAreaPosition(double x, double y) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    const QRectF base = r.closeFrame.value_or(QRectF(x, y, 400, 800));
    r.closeFrame = QRectF(x, y, base.width(), base.height());
    persist();
}

void AppLayoutManager::saveMainAreaWidth(double w) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    const QRectF base = r.closeFrame.value_or(QRectF(0, 0, w, 800));
    r.closeFrame = QRectF(base.x(), base.y(), w, base.height());
    persist();
}

void AppLayoutManager::saveMainAreaHeight(double h) {
    LayoutRecord &r = ensureState();
    r.hasStored = true;
    const QRectF base = r.closeFrame.value_or(QRectF(0, 0, 400, h));
    r.closeFrame = QRectF(base.x(), base.y(), base.width(), h);
    persist();
}

}  // namespace tl
