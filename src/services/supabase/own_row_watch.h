#pragma once
// Keeps one row of the signed-in user in view: realtime changes of the row, a read at once
// and every 15 seconds as a safety net against a missed change. The owner decides what a
// row means; destroying the watch removes the channel and stops the timer, and no callback
// runs after that (a read still under way is dropped).
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class RealtimeChannel;
class RealtimeClient;

class OwnRowWatch {
public:
    struct Row {
        QString table;      // e.g. "profiles"
        QString keyColumn;  // the column holding the user id
        QString columns;    // what a read selects
        QString channelPrefix;
    };
    /// `onRow` gets a realtime record (always a non-empty object) or a read's result (null
    /// when the user has no row); `onFailure` gets a read's error.
    OwnRowWatch(BackendClient *client, RealtimeClient *realtime, Row row, QString userId,
                std::function<void(const Json &row)> onRow, std::function<void(const QString &error)> onFailure);
    ~OwnRowWatch();
    OwnRowWatch(const OwnRowWatch &) = delete;
    OwnRowWatch &operator=(const OwnRowWatch &) = delete;

    QString channelName() const { return _row.channelPrefix + _userId; }
    bool isActive() const { return _timer.isActive(); }
    void setPollIntervalMs(int ms) { _timer.setInterval(ms); }
    QCoro::Task<void> read();

private:
    BackendClient *_client;
    RealtimeClient *_realtime;
    Row _row;
    QString _userId;
    std::function<void(const Json &)> _onRow;
    std::function<void(const QString &)> _onFailure;
    RealtimeChannel *_channel = nullptr;
    QTimer _timer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace tl
