#pragma once
// What an owner's avatar says after a photo was picked and stored for it.
#include <QString>

namespace tl {

/// How storing a picked photo ended: a new photo, or one the user already had (in this album,
/// or moved here from another).
enum class PhotoCaptureOutcome { none, uploaded, dedupeSameTree, dedupeReparented };

/// The success toast after the avatar's photo was stored.
QString avatarUploadToast(PhotoCaptureOutcome outcome);

}  // namespace tl
