/*
 * Picks the toast by whether the photo was already stored: each kind of duplicate has its own
 * sentence, all other outcomes share the last.
 */
#include "app/components/owner_editable_avatar.h"

namespace tl {

QString avatarUploadToast(PhotoCaptureOutcome outcome) {
    switch (outcome) {
    case PhotoCaptureOutcome::dedupeReparented: return QStringLiteral("这张照片已从其他位置转移到当前相册");
    case PhotoCaptureOutcome::dedupeSameTree: return QStringLiteral("这张照片已在当前相册中");
    case PhotoCaptureOutcome::none:
    case PhotoCaptureOutcome::uploaded: break;
    }
    return QStringLiteral("头像已更新");
}

}  // namespace tl
