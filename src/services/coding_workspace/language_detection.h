#pragma once
// The code editor's language id for a file: by its whole name first (also for a bare extension
// or a language name), then by its last extension.
#include <QString>

namespace tl {

/// A Monaco language id; "plaintext" for anything not recognised.
QString detectMonacoLanguage(const QString &name);

}  // namespace tl
