#pragma once
// The rules the friend pages show and write by, apart from the views: contact groups and row
// subtitles, request labels and greetings, the request and remark forms, the info page's values,
// bubble sizes, and which message contents may be opened as files or fetched as links.
#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>

#include "services/friend_chat/friend_chat_rows.h"
#include "services/sync/local_database_rows.h"
#include "utils/json.h"

namespace tl {

// ---- contacts ----
/// "A" to "Z" by the first character of the trimmed title in upper case; anything else "#".
QString contactGroupLetter(const QString &title);
struct ContactRow {
    LocalFriendship friendship;
    QString title;
};
/// Rows sorted by their trimmed, lowercased titles and grouped by letter: letters in order, "#" last.
QList<std::pair<QString, QList<ContactRow>>> groupContactsByLetter(QList<ContactRow> rows);
/// "我: " or "对方: " and the message in short ("[图片]", "[语音]", "[通话]", the text or "[消息]").
QString friendRowSubtitle(const std::optional<LocalFriendMessage> &latest, const std::optional<QString> &userId);
/// The sidebar's friend filter: the trimmed filter, in any case, within the title, the subtitle
/// or the friend's id; an empty filter keeps every friend.
bool sidebarFriendMatches(const QString &filter, const QString &title, const QString &subtitle, const QString &friendId);
/// What the sidebar sets after a build of its friends tab: the AI tab (and no friend chat)
/// when the friend feature is off, else the first friend by name when none is chosen.
struct SidebarFriendsCorrection {
    bool toAiTab = false;
    std::optional<QString> activeFriend;
    bool operator==(const SidebarFriendsCorrection &) const = default;
};
/// `friendIdsByName`: the accepted friends sorted by their lower-cased display names.
SidebarFriendsCorrection sidebarFriendsCorrection(const QString &tab, bool friendsOn, const QString &activeFriendId,
                                                  const QStringList &friendIdsByName);
/// The unseen-request badge: empty for none, "99+" from 100 on.
QString unseenBadgeText(int count);

// ---- requests ----
/// The rows of "新的朋友": received requests and friends, newest first. A sent request and a
/// deleted contact are the user's own doing, not news.
QList<LocalFriendship> newFriendsPageRows(QList<LocalFriendship> friendships);
/// "已添加", "未添加" (a received request still valid) or "已过期".
QString friendRequestStatusLabel(const LocalFriendship &friendship, const QDateTime &nowUtc);
/// The greeting a request carries, or "请求添加你为好友".
QString resolveFriendRequestMessage(const std::optional<LocalFriendship> &friendship);

inline constexpr int kGreetingMaxChars = 50;
int codePointCount(const QString &text);
QString truncateToMaxChars(const QString &text, int maxChars = kGreetingMaxChars);
/// The remaining characters of the greeting while 3 or fewer remain, else none.
std::optional<int> greetingRemainingHint(const QString &greeting);

struct FriendRequestForm {
    QString greeting;
    QString alias;
    QString memo;
    QStringList photos;
    bool useAsUsualGreeting = false;
    bool operator==(const FriendRequestForm &) const = default;
};
/// The form as the request page opens it: the stored greeting, else the usual one, else the
/// prefill, else "你好，我是"; the stored alias, memo and up to five photos.
FriendRequestForm initialFriendRequestForm(const std::optional<LocalFriendship> &friendship, const QString &usualGreeting,
                                           const QString &prefill);
/// {requestMessage, verifyMessage, memo, photos} of a request.
Json buildRequestRemarkInfo(const QString &greeting, const QString &memo, const QStringList &photos);
/// What leaving the request page writes: nothing without a friendship or when no field differs
/// from the form as it was loaded; otherwise the changed fields merged into the stored remark, so
/// that keys written elsewhere (phone, WeChat id) stay, and an untouched row keeps its mtime (a
/// rewrite would make an expired received request fresh and unseen again).
struct RemarkWrite {
    std::optional<QString> alias;
    Json remark;
};
std::optional<RemarkWrite> requestRemarkOnExit(const std::optional<LocalFriendship> &friendship, const FriendRequestForm &loaded,
                                               const FriendRequestForm &form);

// ---- remark editing and the info page ----
struct RemarkEditForm {
    QString alias;
    QStringList phones;
    QString wechatId;
    QString memo;
    QStringList photos;
    bool operator==(const RemarkEditForm &) const = default;
};
RemarkEditForm loadRemarkEditForm(const std::optional<LocalFriendship> &friendship);
/// {phone, wechatId, memo, photos}: the phones trimmed, blank ones dropped, joined by ",".
Json buildEditedRemarkInfo(const RemarkEditForm &form);

struct FriendInfoValues {
    QString alias, phone, wechatId, tags, memo, photos, signature, addedAt;
};
FriendInfoValues friendInfoValues(const std::optional<LocalFriendship> &friendship, const std::optional<RemoteUserRow> &profile);

// ---- bubbles ----
/// A payload's "sticker": true, "true"/"1" (trimmed, any case) or a number other than 0.
bool isStickerPayload(const Json &payload);
/// The longer side becomes 120; without both sizes above 0, 100 × 100.
QSize stickerDisplaySize(const Json &payload);
/// 200 wide, the height by the ratio limited to 0.5 .. 2 (1 without sizes).
QSize photoDisplaySize(const Json &payload);
/// The "duration" in whole seconds (0 when unreadable).
int voiceDurationSeconds(const Json &payload);
/// 100 + 3 per second, between 120 and 260.
int voiceBubbleWidth(int seconds);

/// Where a message's media may be read from. A local path only for the user's own rows that have
/// not reached the backend (user_seq below 0): what another device wrote names nothing on this
/// machine. A link only over https on the backend's own storage host. Anything else: nothing.
struct FriendMediaSource {
    enum Kind { none, localFile, remoteUrl } kind = none;
    QString location;  // the local path (no "file://") or the link
};
FriendMediaSource friendMediaSource(const LocalFriendMessage &message, const QString &userId, const QUrl &backendUrl);
/// The file extension of a sticker to keep: by its MIME type, else its link, else "jpg".
QString stickerFileExtension(const QString &mimeType, const QString &content);
/// Stickers fetched for the favourites are capped.
inline constexpr qint64 kStickerDownloadMaxBytes = 10 * 1024 * 1024;
inline constexpr int kStickerDownloadTimeoutMs = 15000;

}  // namespace tl
