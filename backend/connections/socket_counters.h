#pragma once
// What the kernel counts of a connected TCP socket.
#include <QtGlobal>

namespace tl::backend {

/// The bytes the program has taken from the kernel on this connection so far (all it received,
/// less what still waits in the kernel's queue); -1 where the system does not say.
qint64 bytesTakenFromKernel(qintptr socketDescriptor);
/// The bytes that have arrived on this connection and wait in the kernel, not yet taken; -1
/// where the system does not say.
qint64 bytesWaitingInKernel(qintptr socketDescriptor);

}  // namespace tl::backend
