#pragma once
// The permission modes of a conversation. The enumerator order is the order every
// serialised index uses; the permission engine decides what each mode allows.

namespace tl {

enum class PermissionMode {
    defaultMode,  // wire "default"
    acceptEdits,
    bypassPermissions,
    plan,
    dontAsk,
    autoMode,  // wire "auto" ("auto" is a C++ keyword)
};

}  // namespace tl
