/*
 * Hands the photo capture controller a coroutine that answers a gallery request with the path
 * chosen in a blocking file dialog.
 */
#include "app/orchard/photo_gallery_picker.h"

#include <QDir>
#include <QFileDialog>

#include "services/orchard/photo_capture_controller.h"

namespace tl {

void installPhotoGalleryPicker() {
    PhotoCaptureController::setPlatformImagePicker([](PhotoImageSource source) -> QCoro::Task<std::optional<QString>> {
        if (source == PhotoImageSource::camera) co_return std::nullopt;
        const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择照片"), QDir::homePath(),
                                                            QStringLiteral("图片 (*.jpg *.jpeg *.png *.webp *.gif *.bmp *.heic *.heif)"));
        // A cancelled dialog gives an empty string, turned into none so that no empty path is
        // passed on.
        if (chosen.isEmpty()) co_return std::nullopt;
        co_return chosen;
    });
}

}  // namespace tl
