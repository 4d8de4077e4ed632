#pragma once
// The signed-in user's live profile (`profiles`: username, display name, avatar), kept in view
// by an OwnRowWatch.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/supabase/own_row_watch.h"
#include "utils/json.h"

namespace tl {

class BackendClient;
class RealtimeClient;

struct ProfileSnapshot {
    std::optional<QString> username;
    std::optional<QString> displayName;
    std::optional<QString> avatarUrl;
    bool operator==(const ProfileSnapshot &) const = default;

    /// The three columns of a `profiles` row; a missing or non-text column is absent.
    static ProfileSnapshot fromRow(const Json &row);
};

class ProfileStream : public QObject {
    Q_OBJECT
public:
    /// No user: one snapshot with every field empty, and nothing else happens.
    ProfileStream(BackendClient *client, RealtimeClient *realtime, std::optional<QString> userId, QObject *parent = nullptr);
    ~ProfileStream() override;

    /// None while the first read runs (or when the user has no row yet).
    const std::optional<ProfileSnapshot> &value() const { return _value; }
    const std::optional<QString> &error() const { return _error; }
    QString channelName() const;
    bool isActive() const { return _watch && _watch->isActive(); }
    void setPollIntervalMs(int ms) {
        if (_watch) _watch->setPollIntervalMs(ms);
    }

    /// Reads the user's row: its snapshot when there is one, the failure as an error.
    QCoro::Task<void> refresh();

Q_SIGNALS:
    void changed(const std::optional<tl::ProfileSnapshot> &profile);
    void failed(const QString &error);

private:
    void publish(const ProfileSnapshot &profile);

    std::optional<QString> _userId;
    std::unique_ptr<OwnRowWatch> _watch;
    std::optional<ProfileSnapshot> _value;
    std::optional<QString> _error;
};

}  // namespace tl
