#pragma once
// A realtime socket's place among the HTTP server's limits of connections, a child of the socket
// for as long as it is open. The socket counts among the callers without a user's token until it
// joins a channel with one; the hub then tells the place whose it is.
#include <QObject>
#include <QString>

namespace tl::backend {

class ConnectionPlace : public QObject {
public:
    using QObject::QObject;
    /// Counts the connection as `owner`'s (a user's id), where that owner has room for it.
    virtual void belongsTo(const QString &owner) = 0;
};

}  // namespace tl::backend
