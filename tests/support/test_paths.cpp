/*
 * Returns paths fixed at build time: each TL_PATH_ macro must be defined as a string literal when
 * this source is compiled, because QStringLiteral accepts nothing else.
 */
#include "support/test_paths.h"

namespace tl::test {

QString sourceDir() { return QStringLiteral(TL_PATH_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(TL_PATH_BINARY_DIR); }
QString backendExe() { return QStringLiteral(TL_PATH_BACKEND_EXE); }
QString agentDriverExe() { return QStringLiteral(TL_PATH_AGENT_DRIVER_EXE); }
QString permissionCheckExe() { return QStringLiteral(TL_PATH_PERMISSION_CHECK_EXE); }
QString shellHarnessExe() { return QStringLiteral(TL_PATH_SHELL_HARNESS_EXE); }
QString dragSourceExe() { return QStringLiteral(TL_PATH_DRAG_SOURCE_EXE); }

}  // namespace tl::test
