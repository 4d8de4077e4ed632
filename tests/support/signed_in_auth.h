#pragma once
// The shell's authentication fixed by a test: signed in as one user throughout.
#include <QString>

#include <optional>

#include "app/shell_services.h"

namespace tl::test {

struct SignedInAuth : AuthSource {
    bool signedIn() const override { return true; }
    std::optional<QString> userId() const override { return QStringLiteral("u1"); }
};

}  // namespace tl::test
