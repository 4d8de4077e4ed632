// Built on its own (outside the unity build): the kernel's own TCP header, the one that counts
// received bytes, does not go with the C library's.
#include "connections/socket_counters.h"

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace tl::backend {

#ifdef Q_OS_LINUX
namespace {

/// The bytes the kernel has received on the connection; -1 when it does not say.
qint64 bytesReceived(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    return qint64(info.tcpi_bytes_received);
}

}  // namespace
#endif

qint64 bytesTakenFromKernel(qintptr socketDescriptor) {
#ifdef Q_OS_LINUX
    // The two counts are asked one after the other: bytes arriving between them would count as
    // waiting without having been received, and the bytes taken would come out short. They are
    // asked again until nothing has arrived in between.
    const int fd = int(socketDescriptor);
    for (qint64 before = bytesReceived(fd); before >= 0;) {
        int waiting = 0;
        if (ioctl(fd, SIOCINQ, &waiting) != 0) return -1;
        const qint64 after = bytesReceived(fd);
        if (after == before) return before - waiting;
        before = after;
    }
    return -1;
#else
    Q_UNUSED(socketDescriptor);
    return -1;
#endif
}

qint64 bytesWaitingInKernel(qintptr socketDescriptor) {
#ifdef Q_OS_LINUX
    int waiting = 0;
    return ioctl(int(socketDescriptor), SIOCINQ, &waiting) == 0 ? qint64(waiting) : -1;
#else
    Q_UNUSED(socketDescriptor);
    return -1;
#endif
}

}  // namespace tl::backend
