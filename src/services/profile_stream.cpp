#include "services/profile_stream.h"

#include "services/supabase/query_builder.h"
#include "services/supabase/realtime_client.h"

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
    : QObject(parent), _client(client), _realtime(realtime), _userId(std::move(userId)) {
    if (!_userId || _userId->isEmpty() || !_client || !_realtime) {
        _userId.reset();
        _value = ProfileSnapshot{};
        return;
    }
    _channel = _realtime->channel(channelName());
    _channel->onPostgresChanges(QStringLiteral("*"), QStringLiteral("profiles"), QStringLiteral("id=eq.") + *_userId,
                                [this](const PostgresChange &change) {
                                    if (!change.record.is_object() || change.record.empty()) return;
                                    publish(ProfileSnapshot::fromRow(change.record));
                                });
    _channel->subscribe();
    _timer.setInterval(15000);
    connect(&_timer, &QTimer::timeout, this, [this] { refresh(); });
    _timer.start();
    refresh();
}

ProfileStream::~ProfileStream() {
    *_alive = false;
    _timer.stop();
    if (_channel) _realtime->removeChannel(_channel);
}

QString ProfileStream::channelName() const { return QStringLiteral("profile-") + _userId.value_or(QString()); }

void ProfileStream::publish(const ProfileSnapshot &profile) {
    _error.reset();
    if (_value == profile) return;
    _value = profile;
    Q_EMIT changed(_value);
}

QCoro::Task<void> ProfileStream::refresh() {
    if (!_userId) co_return;
    const std::shared_ptr<bool> alive = _alive;
    Json row;
    std::optional<QString> failure;
    try {
        auto read = QueryBuilder(_client, QStringLiteral("profiles"))
                        .select(QStringLiteral("username,display_name,avatar_url"))
                        .eq(QStringLiteral("id"), toStd(*_userId))
                        .maybeSingle();
        row = co_await std::move(read);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!*alive) co_return;  // closed meanwhile: nothing is emitted after the end
    if (failure) {
        _error = failure;
        Q_EMIT failed(*failure);
        co_return;
    }
    if (row.is_object()) publish(ProfileSnapshot::fromRow(row));
}

}  // namespace tl
