#pragma once
// The image picker of this desktop build: the gallery is a file dialog; there is no camera, so
// a camera pick answers none.
namespace tl {

/// Makes the file dialog the picker of every photo capture controller.
void installPhotoGalleryPicker();

}  // namespace tl
