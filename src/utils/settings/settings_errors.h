#pragma once
// The error of a strict settings read: a value of the wrong JSON kind.
#include "utils/errors.h"

namespace tl {

class SettingsTypeError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl
