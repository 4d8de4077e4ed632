#pragma once
// A realtime socket's place in the HTTP server's connection table, a child of the socket for as
// long as it is open. The socket counts among the callers without a user's token until it joins
// a channel with one; the hub then tells the place whose it is.
#include <QObject>
#include <QString>

#include "store/table_registry.h"

namespace tl::backend {

class ConnectionPlace : public QObject {
public:
    using QObject::QObject;
    /// Counts the connection as the user's; false when that user holds as many as it may (the
    /// place it had stays as it was).
    virtual bool belongsTo(const Caller &user) = 0;
};

}  // namespace tl::backend
