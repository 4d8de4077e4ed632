#pragma once
// How one open conversation scrolls as its rows change. The list is drawn newest at the bottom,
// and `offset` is the distance in pixels from the newest end. On opening the model counts the
// messages that arrived after the last read and offers the "N条未读" capsule that scrolls up to
// the oldest of them; at the newest end arrivals scroll into view, further up they are held back
// ("frozen") behind the "N条新消息" capsule so that what the user reads does not move (the user's
// own messages, from any device, keep a view at the newest end there); reaching
// the newest end counts as reading the conversation.
//
// The view reports its geometry (offset, viewport height, maximum extent, whether the anchor row
// of the first unread message is built and partly visible) and performs the scrolls the model
// asks for through `scrollRequested` and `anchorRevealRequested`.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"

namespace tl {

struct FcRowsDiff {
    bool ownSendAppeared = false;
    QStringList incomingIds;
};
/// Text, image and voice messages count for unread and arrivals; call signals and others never.
bool friendMessageCounts(const QString &msgType);
/// What is new among the rows: messages of the friend, and whether one the user is sending now
/// (user_seq -1) appeared. Known rows never count, so a row that only changes state is no arrival.
FcRowsDiff diffFriendRows(const QSet<QString> &knownIds, const QString &userId, const QList<LocalFriendMessage> &rows);

class FcChatScrollModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int frozenCount READ frozenCount NOTIFY changed)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY changed)
    Q_PROPERTY(QString firstUnreadId READ firstUnreadIdText NOTIFY changed)
    Q_PROPERTY(bool unreadCapsuleShown READ unreadCapsuleShown NOTIFY changed)
    Q_PROPERTY(bool attached READ attached WRITE setAttached)
    Q_PROPERTY(qreal offset READ offset WRITE setOffset)
    Q_PROPERTY(qreal viewportHeight READ viewportHeight WRITE setViewportHeight)
    Q_PROPERTY(qreal maxExtent READ maxExtent WRITE setMaxExtent)
    Q_PROPERTY(bool anchorBuilt READ anchorBuilt WRITE setAnchorBuilt)
    Q_PROPERTY(bool anchorPartlyVisible READ anchorPartlyVisible WRITE setAnchorPartlyVisible)
public:
    using LastReadLoader = std::function<QCoro::Task<std::optional<QDateTime>>()>;
    static constexpr qreal bottomSlack = 80;
    /// Deferred steps run this long after a change, when the view has laid out its rows.
    static constexpr int frameMs = 20;

    FcChatScrollModel(LastReadLoader lastRead, QString userId, std::function<void()> markRead, QObject *parent = nullptr);
    ~FcChatScrollModel() override;

    void feed(const QList<LocalFriendMessage> &rows);
    QList<LocalFriendMessage> visible(const QList<LocalFriendMessage> &rows) const;
    bool atBottom() const { return !_attached || _offset <= bottomSlack; }
    Q_INVOKABLE void jumpToLatest();
    Q_INVOKABLE void revealFirstUnread();
    QCoro::Task<void> revealFirstUnreadNow();
    void dispose();

    int frozenCount() const { return int(_frozen.size()); }
    int unreadCount() const { return _unreadCount; }
    std::optional<QString> firstUnreadId() const { return _firstUnreadId; }
    QString firstUnreadIdText() const { return _firstUnreadId.value_or(QString()); }
    bool unreadCapsuleShown() const { return _unreadCapsuleShown; }
    bool primed() const { return _primed; }

    // ---- what the view reports ----
    bool attached() const { return _attached; }
    void setAttached(bool on) { _attached = on; }
    qreal offset() const { return _offset; }
    /// Every scroll of the view.
    void setOffset(qreal offset);
    qreal viewportHeight() const { return _viewport; }
    void setViewportHeight(qreal h) { _viewport = h; }
    qreal maxExtent() const { return _maxExtent; }
    void setMaxExtent(qreal e) { _maxExtent = e; }
    bool anchorBuilt() const { return _anchorBuilt; }
    void setAnchorBuilt(bool on) { _anchorBuilt = on; }
    bool anchorPartlyVisible() const { return _anchorBuilt && _anchorVisible; }
    void setAnchorPartlyVisible(bool on);

Q_SIGNALS:
    void changed();
    /// Go to this offset from the newest end, animated over `animateMs` (0: jump).
    void scrollRequested(qreal offset, int animateMs);
    /// Scroll the built anchor row into view (220 ms, its top at the top edge).
    void anchorRevealRequested();

private:
    QCoro::Task<void> prime();
    void onRows(const QList<LocalFriendMessage> &rows);
    void scrollToBottomSoon();
    void evaluateUnreadCapsule();
    void notify();
    void afterFrame(std::function<void()> step);

    LastReadLoader _lastRead;
    QString _userId;
    std::function<void()> _markRead;
    QSet<QString> _known;
    QString _newestId;  // the id of the last row of the last list seen
    QSet<QString> _frozen;
    std::optional<QList<LocalFriendMessage>> _pending;
    bool _primingStarted = false, _primed = false, _disposed = false;
    std::optional<QString> _firstUnreadId;
    int _unreadCount = 0;
    bool _unreadCapsuleShown = false;
    bool _attached = false;
    qreal _offset = 0, _viewport = 0, _maxExtent = 0;
    bool _anchorBuilt = false, _anchorVisible = false;
};

}  // namespace tl
