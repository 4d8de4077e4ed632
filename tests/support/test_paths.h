#pragma once

#include <QString>

// Where this build's checkout, build folder and helper programs are. They are compiled into one
// source file rather than given to every test file on its command line, so that a clone of the
// checkout in another folder compiles the test files to the same objects and the compiler cache
// serves them.
namespace tl::test {

QString sourceDir();
QString binaryDir();
QString backendExe();
QString agentDriverExe();
QString permissionCheckExe();
QString shellHarnessExe();
QString dragSourceExe();

}  // namespace tl::test
