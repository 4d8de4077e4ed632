/*
 * Turns the rows delivered by an OwnRowWatch into snapshots and emits changed only when one
 * differs from the held value. A failure is kept and emitted while the last snapshot stays
 * readable.
 */
#include "services/profile_stream.h"


namespace tl {
namespace {
std::optional<QString> profileText(const Json &row, const char *column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}
}  // namespace

ProfileSnapshot ProfileSnapshot::fromRow(const Json &row) {
    ProfileSnapshot snapshot;
    if (!row.is_object()) return snapshot;
    snapshot.username = profileText(row, "username");
    snapshot.displayName = profileText(row, "display_name");
    snapshot.avatarUrl = profileText(row, "avatar_url");
    return snapshot;
}

ProfileStream::ProfileStream(BackendClient *client, RealtimeClient *realtime, std::optional<QString> userId, QObject *parent)
    : QObject(parent), _userId(std::move(userId)) {
    // An empty id or a missing client counts as no user: the value is set without a signal, and
    // with no watch, refresh() and polling do nothing.
    if (!_userId || _userId->isEmpty() || !client || !realtime) {
        _userId.reset();
        _value = ProfileSnapshot{};
        return;
    }
    _watch = std::make_unique<OwnRowWatch>(
        client, realtime,
        OwnRowWatch::Row{QStringLiteral("profiles"), QStringLiteral("id"), QStringLiteral("username,display_name,avatar_url"),
                         QStringLiteral("profile-")},
        *_userId,
        [this](const Json &row) {
            // An answer that is not an object leaves the value as it was.
            if (row.is_object()) publish(ProfileSnapshot::fromRow(row));
        },
        [this](const QString &error) {
            _error = error;
            Q_EMIT failed(error);
        });
}

ProfileStream::~ProfileStream() = default;

QString ProfileStream::channelName() const { return QStringLiteral("profile-") + _userId.value_or(QString()); }

void ProfileStream::publish(const ProfileSnapshot &profile) {
    // Cleared before the comparison, so an unchanged profile still ends an earlier error. The
    // first snapshot always emits, since an empty value equals none.
    _error.reset();
    if (_value == profile) return;
    _value = profile;
    Q_EMIT changed(_value);
}

QCoro::Task<void> ProfileStream::refresh() {
    if (_watch) co_await _watch->read();
}

}  // namespace tl
