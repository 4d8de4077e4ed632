/*
 * Functions without state hold the decisions behind the friend pages: how rows are grouped,
 * ordered and labelled, how media is sized and sourced, and how forms and stored remarks turn into
 * each other. The caller passes in the rows, the user id and the current time. Remarks make a
 * round trip: a form is loaded from the friendship's remarkInfo JSON, edited, and built back into
 * JSON, so the keys and shapes written here must stay readable by the loaders. Payload fields are
 * tested for presence and type before use, and a missing or unusable one ends in a default.
 */
#include "app/friend_chat/fc_page_rules.h"

#include <QMap>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

#include "app/friend_chat/fc_request_state.h"
#include "services/friend_chat/backend_storage_address.h"

namespace tl {
namespace {

/// The text form of a JSON value; none for an absent key or null.
std::optional<QString> valueText(const Json &object, const char *key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    const Json &v = object.at(key);
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return fromStd(v.get<std::string>());
    if (v.is_array()) {
        // A list reads as its elements in brackets, ", " between them.
        QStringList parts;
        for (const Json &e : v) parts << (e.is_string() ? fromStd(e.get<std::string>()) : fromStd(e.dump()));
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    // Numbers, booleans and objects come out as their JSON text, so 42 reads as "42" and true as
    // "true".
    return fromStd(v.dump());
}

QString trimmedText(const Json &object, const char *key) { return valueText(object, key).value_or(QString()).trimmed(); }

Json remarkOf(const std::optional<LocalFriendship> &friendship) {
    return friendship ? jsonObjectOrEmpty(friendship->remarkInfo) : Json::object();
}

QStringList textList(const Json &value) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const Json &e : value)
        if (e.is_string()) out << fromStd(e.get<std::string>());
    return out;
}

std::optional<double> number(const Json &payload, const char *key) {
    if (!payload.is_object() || !payload.contains(key) || !payload.at(key).is_number()) return std::nullopt;
    return payload.at(key).get<double>();
}

}  // namespace

// Only the first character counts, after trimming and uppercasing: "alice" goes under A, while
// digits, accented letters and Chinese names go under "#".
QString contactGroupLetter(const QString &title) {
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("#");
    const QString first = trimmed.left(1).toUpper();
    const QChar c = first.at(0);
    return (c >= u'A' && c <= u'Z') ? QString(c) : QStringLiteral("#");
}

QList<std::pair<QString, QList<ContactRow>>> groupContactsByLetter(QList<ContactRow> rows) {
    // Sorting before grouping leaves each group in order, since rows are appended in turn. The
    // friend id settles equal titles, so their order does not depend on how the rows arrived.
    std::stable_sort(rows.begin(), rows.end(), [](const ContactRow &a, const ContactRow &b) {
        const QString ka = a.title.trimmed().toLower(), kb = b.title.trimmed().toLower();
        if (ka != kb) return ka < kb;
        return a.friendship.friendId < b.friendship.friendId;
    });
    QMap<QString, QList<ContactRow>> letters;
    // QMap lists its keys in ascending order, where "#" would come before "A"; keeping these rows
    // apart puts their group last.
    QList<ContactRow> other;
    for (const ContactRow &row : rows) {
        const QString key = contactGroupLetter(row.title);
        if (key == QStringLiteral("#")) other << row;
        else letters[key] << row;
    }
    QList<std::pair<QString, QList<ContactRow>>> out;
    for (auto it = letters.cbegin(); it != letters.cend(); ++it) out.append({it.key(), it.value()});
    if (!other.isEmpty()) out.append({QStringLiteral("#"), other});
    return out;
}

QString friendRowSubtitle(const std::optional<LocalFriendMessage> &latest, const std::optional<QString> &userId) {
    if (!latest) return {};
    const QString prefix = (userId && *userId == latest->senderId) ? QStringLiteral("我: ") : QStringLiteral("对方: ");
    QString body;
    if (latest->msgType == QStringLiteral("image")) body = QStringLiteral("[图片]");
    else if (latest->msgType == QStringLiteral("audio")) body = QStringLiteral("[语音]");
    else if (latest->msgType == QStringLiteral("rtc_call")) body = QStringLiteral("[通话]");
    else body = latest->content.trimmed().isEmpty() ? QStringLiteral("[消息]") : latest->content.trimmed();
    return prefix + body;
}

bool sidebarFriendMatches(const QString &filter, const QString &title, const QString &subtitle, const QString &friendId) {
    const QString wanted = filter.trimmed().toLower();
    return wanted.isEmpty() || title.toLower().contains(wanted) || subtitle.toLower().contains(wanted) ||
           friendId.toLower().contains(wanted);
}

SidebarFriendsCorrection sidebarFriendsCorrection(const QString &tab, bool friendsOn, const QString &activeFriendId,
                                                  const QStringList &friendIdsByName) {
    SidebarFriendsCorrection c;
    if (tab != QLatin1String("friends")) return c;
    if (!friendsOn) c.toAiTab = true;
    else if (activeFriendId.isEmpty() && !friendIdsByName.isEmpty()) c.activeFriend = friendIdsByName.first();
    return c;
}

QString unseenBadgeText(int count) {
    if (count <= 0) return {};
    // 99 is still shown as a number; 100 is the first count shown as "99+".
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

QList<LocalFriendship> newFriendsPageRows(QList<LocalFriendship> friendships) {
    friendships.removeIf([](const LocalFriendship &f) {
        return f.status != QLatin1String("pending_received") && f.status != QLatin1String("accepted");
    });
    std::stable_sort(friendships.begin(), friendships.end(), [](const auto &a, const auto &b) { return a.mtime > b.mtime; });
    return friendships;
}

QString friendRequestStatusLabel(const LocalFriendship &friendship, const QDateTime &nowUtc) {
    if (friendship.status == QStringLiteral("accepted")) return QStringLiteral("已添加");
    if (friendship.status == QStringLiteral("pending_received") && !isFriendRequestExpired(friendship, nowUtc))
        return QStringLiteral("未添加");
    // Reached by a pending request past its time, and also by a status other than the two tested
    // above.
    return QStringLiteral("已过期");
}

QString resolveFriendRequestMessage(const std::optional<LocalFriendship> &friendship) {
    const Json remark = remarkOf(friendship);
    // The keys are tried in this order, and a blank value falls through to the next. In
    // initialFriendRequestForm(), by contrast, a requestMessage that is present shuts out
    // verifyMessage.
    for (const char *key : {"requestMessage", "request_message", "verifyMessage", "verify_message", "hello", "content"})
        if (const QString text = trimmedText(remark, key); !text.isEmpty()) return text;
    return QStringLiteral("请求添加你为好友");
}

// Counts code points, not UTF-16 units: an emoji such as a smiling face is 1 here but 2 in
// text.size().
int codePointCount(const QString &text) { return int(text.toUcs4().size()); }

QString truncateToMaxChars(const QString &text, int maxChars) {
    // Cutting the UCS-4 form keeps a surrogate pair whole, which left() on the QString could
    // split.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= maxChars) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), maxChars);
}

std::optional<int> greetingRemainingHint(const QString &greeting) {
    // A greeting over the limit gives 0, not a negative number. The hint appears from 3 characters
    // left; at 4 there is none.
    const int remaining = std::clamp(kGreetingMaxChars - codePointCount(greeting), 0, kGreetingMaxChars);
    return remaining <= 3 ? std::optional<int>(remaining) : std::nullopt;
}

FriendRequestForm initialFriendRequestForm(const std::optional<LocalFriendship> &friendship, const QString &usualGreeting,
                                           const QString &prefill) {
    const Json remark = remarkOf(friendship);
    FriendRequestForm form;
    // "requestMessage" wins whenever it is present, even empty; "verifyMessage" only stands in for
    // a missing one.
    std::optional<QString> stored = valueText(remark, "requestMessage");
    if (!stored) stored = valueText(remark, "verifyMessage");
    QString greeting = stored.value_or(QString()).trimmed();
    // Blank text moves on to the next source: stored message, usual greeting, prefill, then the
    // fixed opening.
    if (greeting.isEmpty()) greeting = usualGreeting.trimmed();
    if (greeting.isEmpty()) greeting = prefill.trimmed();
    if (greeting.isEmpty()) greeting = QStringLiteral("你好，我是");
    form.greeting = truncateToMaxChars(greeting);
    form.alias = friendship && friendship->alias ? friendship->alias->trimmed() : QString();
    form.memo = valueText(remark, "memo").value_or(QString());
    // The key is tested first because at() throws on a missing one. Blank links are skipped and do
    // not use up one of the five places.
    if (remark.contains("photos"))
        for (const QString &p : textList(remark.at("photos")))
            if (!p.trimmed().isEmpty() && form.photos.size() < 5) form.photos << p;
    form.useAsUsualGreeting = !usualGreeting.trimmed().isEmpty();
    return form;
}

Json buildRequestRemarkInfo(const QString &greeting, const QString &memo, const QStringList &photos) {
    Json j = Json::object();
    // Both keys carry the same greeting, matching the two that initialFriendRequestForm() reads.
    j["requestMessage"] = toStd(greeting);
    j["verifyMessage"] = toStd(greeting);
    j["memo"] = toStd(memo.trimmed());
    j["photos"] = Json::array();
    for (const QString &p : photos) j["photos"].push_back(toStd(p));
    return j;
}

std::optional<RemarkWrite> requestRemarkOnExit(const std::optional<LocalFriendship> &friendship, const FriendRequestForm &loaded,
                                               const FriendRequestForm &form) {
    if (!friendship) return std::nullopt;
    // Starting from the stored object keeps the keys this form does not edit, such as phone and
    // wechatId. Each field is compared with its loaded value, so leaving an untouched page writes
    // nothing.
    Json merged = jsonObjectOrEmpty(friendship->remarkInfo);
    bool changed = false;
    if (const QString greeting = form.greeting.trimmed(); greeting != loaded.greeting.trimmed()) {
        merged["requestMessage"] = toStd(greeting);
        merged["verifyMessage"] = toStd(greeting);
        changed = true;
    }
    if (const QString memo = form.memo.trimmed(); memo != loaded.memo.trimmed()) {
        merged["memo"] = toStd(memo);
        changed = true;
    }
    if (form.photos != loaded.photos) {
        merged["photos"] = Json::array();
        for (const QString &p : form.photos) merged["photos"].push_back(toStd(p));
        changed = true;
    }
    const QString alias = form.alias.trimmed();
    if (!changed && alias == loaded.alias.trimmed()) return std::nullopt;
    // A cleared alias becomes none instead of an empty text. When the alias alone changed, the
    // remark goes along with its stored content.
    return RemarkWrite{alias.isEmpty() ? std::nullopt : std::optional<QString>(alias), merged};
}

RemarkEditForm loadRemarkEditForm(const std::optional<LocalFriendship> &friendship) {
    RemarkEditForm form;
    if (!friendship) return form;
    // Set before the parsing, so the alias is filled in even when the remark text is no JSON
    // object.
    form.alias = friendship->alias.value_or(QString());
    const std::optional<Json> parsed = parseJson(friendship->remarkInfo);
    if (!parsed || !parsed->is_object()) return form;
    const Json &remark = *parsed;
    // Phones are read from a list or from one comma-separated text, the form
    // buildEditedRemarkInfo() writes: "123, 456" loads as two entries.
    if (remark.contains("phone") && remark.at("phone").is_array()) {
        for (const Json &e : remark.at("phone")) {
            if (e.is_null()) continue;
            const QString text = e.is_string() ? fromStd(e.get<std::string>()) : fromStd(e.dump());
            if (!text.isEmpty()) form.phones << text;
        }
    } else if (const QString text = valueText(remark, "phone").value_or(QString()); !text.isEmpty()) {
        for (const QString &part : text.split(u','))
            if (!part.trimmed().isEmpty()) form.phones << part.trimmed();
    }
    form.wechatId = valueText(remark, "wechatId").value_or(QString());
    form.memo = valueText(remark, "memo").value_or(QString());
    if (remark.contains("photos")) form.photos = textList(remark.at("photos"));
    return form;
}

Json buildEditedRemarkInfo(const RemarkEditForm &form) {
    QStringList phones;
    for (const QString &p : form.phones)
        if (!p.trimmed().isEmpty()) phones << p.trimmed();
    // Built from an empty object, unlike in requestRemarkOnExit(): the result holds just these
    // four keys, with photos an array even when there are none.
    Json j = Json::object();
    j["phone"] = toStd(phones.join(u','));
    j["wechatId"] = toStd(form.wechatId.trimmed());
    j["memo"] = toStd(form.memo.trimmed());
    j["photos"] = Json::array();
    for (const QString &p : form.photos) j["photos"].push_back(toStd(p));
    return j;
}

FriendInfoValues friendInfoValues(const std::optional<LocalFriendship> &friendship, const std::optional<RemoteUserRow> &profile) {
    FriendInfoValues v;
    const Json remark = remarkOf(friendship);
    if (friendship && friendship->alias) v.alias = friendship->alias->trimmed();
    // A phone list is shown in its bracketed form, so a list of "1" and "2" reads "[1, 2]".
    v.phone = valueText(remark, "phone").value_or(QString());
    v.wechatId = valueText(remark, "wechatId").value_or(QString());
    v.memo = valueText(remark, "memo").value_or(QString());
    if (remark.contains("photos") && remark.at("photos").is_array() && !remark.at("photos").empty())
        v.photos = QStringLiteral("已添加 %1 张照片").arg(remark.at("photos").size());
    const QString cached = friendship ? friendship->profileDisplayName.value_or(QString()).trimmed() : QString();
    const QString remote = profile ? profile->displayName.value_or(QString()).trimmed() : QString();
    // The name cached in the friendship row wins; the profile's name stands in when that one is
    // blank.
    v.signature = !cached.isEmpty() ? cached : remote;
    if (friendship && friendship->mtime.isValid()) {
        // Year and month are taken in UTC, so the text does not depend on the device's time zone.
        const QDate d = friendship->mtime.toUTC().date();
        v.addedAt = QStringLiteral("%1年 %2月").arg(d.year()).arg(d.month());
    }
    return v;
}

// Besides true, a non-zero number and the texts "true" and "1" count, spaces and case aside;
// another text, such as "yes", does not.
bool isStickerPayload(const Json &payload) {
    if (!payload.is_object() || !payload.contains("sticker")) return false;
    const Json &v = payload.at("sticker");
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const QString t = fromStd(v.get<std::string>()).trimmed().toLower();
        return t == QStringLiteral("true") || t == QStringLiteral("1");
    }
    if (v.is_number()) return v.get<double>() != 0;
    return false;
}

QSize stickerDisplaySize(const Json &payload) {
    const auto w = number(payload, "width"), h = number(payload, "height");
    if (!w || !h || *w <= 0 || *h <= 0) return {100, 100};
    // The longer side becomes 120 and the other follows: 240 by 60 gives 120 by 30, and a small 60
    // by 30 is enlarged to 120 by 60.
    const double scale = 120.0 / std::max(*w, *h);
    return {int(std::lround(*w * scale)), int(std::lround(*h * scale))};
}

QSize photoDisplaySize(const Json &payload) {
    const auto w = number(payload, "width"), h = number(payload, "height");
    double ratio = 1;
    // Limiting the ratio keeps the height between 100 and 400 at the fixed width: 1600 by 400 has
    // ratio 4, is taken as 2 and gives 200 by 100. Without both numbers, or with a height of 0 or
    // less, the photo is square.
    if (w && h && *h > 0) ratio = std::clamp(*w / *h, 0.5, 2.0);
    return {200, int(std::lround(200 / ratio))};
}

int voiceDurationSeconds(const Json &payload) {
    if (!payload.is_object() || !payload.contains("duration")) return 0;
    const Json &v = payload.at("duration");
    if (v.is_number_integer()) return int(v.get<qint64>());
    // Fractions are cut, so the number 3.9 gives 3; the text "3.9" is no integer and gives 0.
    if (v.is_number()) return int(std::trunc(v.get<double>()));
    if (v.is_string()) {
        bool ok = false;
        const int n = fromStd(v.get<std::string>()).toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// 5 seconds would make 115 and get the lower limit of 120, 10 make 130, and 60 would make 280 and
// stop at 260.
int voiceBubbleWidth(int seconds) { return std::clamp(100 + 3 * seconds, 120, 260); }

FriendMediaSource friendMediaSource(const LocalFriendMessage &message, const QString &userId, const QUrl &backendUrl) {
    const QString content = message.content.trimmed();
    if (content.startsWith(u'/') || content.startsWith(QStringLiteral("file://"))) {
        // A path names a file on this device, so it is accepted only for the user's own message
        // with a negative userSeq; a path in a received message yields the empty source. The
        // userId test keeps an empty id from matching an empty senderId.
        const bool ownUnsent = !userId.isEmpty() && message.senderId == userId && message.userSeq < 0;
        if (!ownUnsent) return {};
        return {FriendMediaSource::localFile, content.startsWith(u'/') ? content : content.mid(7)};
    }
    const QUrl url(content, QUrl::StrictMode);
    if (!isBackendStorageAddress(url, backendUrl)) return {};
    return {FriendMediaSource::remoteUrl, url.toString()};
}

QString stickerFileExtension(const QString &mimeType, const QString &content) {
    const QString mime = mimeType.trimmed().toLower();
    if (mime.contains(QStringLiteral("gif"))) return QStringLiteral("gif");
    if (mime.contains(QStringLiteral("png"))) return QStringLiteral("png");
    if (mime.contains(QStringLiteral("webp"))) return QStringLiteral("webp");
    if (mime.contains(QStringLiteral("jpeg")) || mime.contains(QStringLiteral("jpg"))) return QStringLiteral("jpg");
    // Consulted only when the MIME type names no known format. The extension is searched anywhere
    // in the text, so a link with a query after the file name, such as "a.png?x=1", still gives
    // png.
    const QString c = content.toLower();
    if (c.contains(QStringLiteral(".gif"))) return QStringLiteral("gif");
    if (c.contains(QStringLiteral(".png"))) return QStringLiteral("png");
    if (c.contains(QStringLiteral(".webp"))) return QStringLiteral("webp");
    if (c.contains(QStringLiteral(".jpeg"))) return QStringLiteral("jpeg");
    return QStringLiteral("jpg");
}

}  // namespace tl
