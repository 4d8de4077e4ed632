#pragma once
#include <QString>

#include <cstddef>

namespace tl::backend {

struct BackendOptions {
    QString dataDir;
    quint16 port = 0;                       // 0: any free port
    qint64 accessTokenLifetimeSecs = 3600;
    qint64 oneTimeTokenLifetimeSecs = 3600;
    qint64 maxJsonBodyBytes = 8 * 1024 * 1024;
    qint64 maxObjectBytes = 50 * 1024 * 1024;
    /// Cost of the password hash (libsodium's interactive limits unless lowered for tests).
    unsigned long long passwordOpsLimit = 2;
    std::size_t passwordMemLimit = 64 * 1024 * 1024;
};

}  // namespace tl::backend
