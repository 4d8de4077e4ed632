#pragma once
// The one seam for rules that differ between Windows and the POSIX hosts. The application is
// built and tested on Linux; the Windows rules stay as pure logic that tests can switch on.
#include <QString>

namespace tl {

class HostPlatform {
public:
    enum class Kind { Linux, MacOS, Windows };

    static Kind kind();
    /// "linux", "macos" or "windows": the platform name reported to the backend and flags.
    static QString name();
    static bool isWindows() { return kind() == Kind::Windows; }
    static bool isDesktop() { return true; }
    /// Whether path comparisons fold case. Only Windows does: on Linux /work/Proj and
    /// /work/proj are different folders, and treating them as one would be a permission hole.
    static bool foldsPathCase() { return isWindows(); }
    static QChar separator() { return isWindows() ? QChar(u'\\') : QChar(u'/'); }

    /// The home folder: HOME, or USERPROFILE when HOME is unset; empty when neither is set.
    static QString homeDir();
    static QString hostName();
    /// The user's Documents folder as the platform reports it.
    static QString documentsDir();

    /// Tests switch the rules to another platform's; pass std::nullopt-like Kind via reset.
    static void overrideKindForTesting(Kind kind);
    static void resetKindForTesting();
};

}  // namespace tl
