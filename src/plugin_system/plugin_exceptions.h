#pragma once
// The two kinds of failure the plugin system raises while reading its records: a format error
// (a value that breaks a rule: a bad name, an unknown source kind) and a type error (a required
// key that is missing, or a key holding another JSON kind than its field).
#include "utils/errors.h"

namespace tl {

class PluginFormatError : public TlError {
public:
    using TlError::TlError;
};

class PluginTypeError : public TlError {
public:
    using TlError::TlError;
};

/// A plugin store on disk that cannot be read: writing over it is refused so that nothing in
/// it is lost. The message names the file and the backup copy kept beside it.
class PluginStoreCorruptError : public TlError {
public:
    using TlError::TlError;
};

/// A plugin store that could not be written (folder, permissions, disk).
class PluginStoreWriteError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl
