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

qint64 bytesTakenFromKernel(qintptr socketDescriptor) {
#ifdef Q_OS_LINUX
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(int(socketDescriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    int waiting = 0;
    if (ioctl(int(socketDescriptor), SIOCINQ, &waiting) != 0) return -1;
    return qint64(info.tcpi_bytes_received) - waiting;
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
