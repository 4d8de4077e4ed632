#pragma once
// Errors raised while reading hook configuration and hook output. Executors catch them and
// turn them into non-blocking results; configuration readers let them reach their caller.
#include "utils/errors.h"

namespace tl {

/// A value that is well-typed but not allowed ("Unknown hook type: Command").
class HookFormatError : public TlError {
public:
    using TlError::TlError;
};

/// A key whose JSON type is not the one the layout prescribes.
class HookTypeError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl
