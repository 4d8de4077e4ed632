// The photo tools: delete one photo, or every photo of one tree, of the signed-in user, each only
// after the host's confirmation card (and, for the album, a typed phrase).
#include "services/capability_tools/capability_tool_kit.h"
#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/photo_store.h"
#include "utils/json_fields.h"

namespace tl {
namespace {

using namespace capability;

// Deletes photos behind layered checks. For both tools checkPermissions words a fixed card, and
// executeData then decides for itself: it tests the id argument first, and without the confirmed
// flag it returns an awaiting reply before the repository is asked for anything. The single delete
// goes on to look up the row and compare its owner with the user; the album wipe wants a typed
// phrase, lists the photos of the tree and removes them one by one. Both describe the flag in
// their schemas with this text.
const char *const kConfirmedDescription = "OPTIONAL defense-in-depth flag. UI card already confirms.";

class PhotoTool : public CapabilityTool {
public:
    PhotoTool(QString name, QString description, Json schema, std::shared_ptr<PhotoRepository> photos, CapabilityUserFn user)
        : CapabilityTool(std::move(name), QStringLiteral("Photo"), std::move(description), std::move(schema)),
          _photos(std::move(photos)), _user(std::move(user)) {}
    // Set on the base, so a tool added under this class counts as destructive unless it overrides
    // this.
    bool isDestructive() const override { return true; }

protected:
    std::shared_ptr<PhotoRepository> _photos;
    CapabilityUserFn _user;
};

class DeletePhotoTool : public PhotoTool {
public:
    DeletePhotoTool(std::shared_ptr<PhotoRepository> photos, CapabilityUserFn user)
        : PhotoTool(QStringLiteral("g_photo_delete"),
                    QStringLiteral("Permanently delete a single photo (DB row + Storage object). The host pauses this call for an "
                                   "explicit user confirmation card — just invoke it with the photo_id; do NOT ask in text first.\n\n"
                                   "WARNING: DO NOT use this tool sequentially in a loop to delete multiple photos, as it will "
                                   "trigger multiple annoying UI confirmation cards. If you need to clear all photos for a tree, use "
                                   "g_photo_delete_all instead."),
                    objectSchema(Json{{"photo_id", property("string")}, {"confirmed", property("boolean", kConfirmedDescription)}},
                                 {"photo_id"}),
                    std::move(photos), std::move(user)) {}

    // The card shows however the call was allowed: unconfirmed, the tool only refuses.
    bool requiresUserInteraction() const override { return true; }
    PermissionDecision checkPermissions(const Json &input) override {
        return confirmOrAsk(input, QStringLiteral("删除这张照片"), QStringLiteral("即将永久删除这张照片,操作不可恢复。"));
    }

protected:
    QString useMessage(const Json &input) const override {
        const auto it = input.find("photo_id");
        return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
    }

    QCoro::Task<Json> executeData(Json input) override {
        const QString photoId = optionalText(input, "photo_id").value_or(QString());
        const bool confirmed = boolean(input, "confirmed");
        if (photoId.isEmpty()) throw ToolArgumentError(QStringLiteral("photo_id is required"));
        // An unconfirmed call ends here, before the user callback and the lookup run, so its reply
        // does not tell whether the photo exists.
        if (!confirmed) co_return awaitingConfirmation();
        const QString userId = _user();
        auto lookup = _photos->getById(photoId);
        const std::optional<PhotoEntity> photo = co_await std::move(lookup);
        // Another user's photo, however its row reached this device, is not the user's to delete.
        if (!photo || photo->userId != userId) co_return Json{{"ok", false}, {"error", "PhotoNotFound"}, {"photo_id", toStd(photoId)}};
        // photo is a local copy, so tree_id and captured_at can still be reported once the photo
        // is removed. The lookup must stay ahead of this call, which also depends on the owner
        // check.
        auto removing = _photos->remove(photoId);
        co_await std::move(removing);
        // tree_id is null for a photo without a tree; the same test guards the dereference.
        co_return Json{{"deleted", true},
                       {"photo_id", toStd(photoId)},
                       {"tree_id", photo->treeId ? Json(toStd(*photo->treeId)) : Json()},
                       {"captured_at", toStd(json_fields::isoUtc(photo->capturedAt))}};
    }
};

class DeleteAllPhotosForTreeTool : public PhotoTool {
public:
    DeleteAllPhotosForTreeTool(std::shared_ptr<PhotoRepository> photos, CapabilityUserFn user)
        : PhotoTool(
              QStringLiteral("g_photo_delete_all"),
              QStringLiteral(
                  R"(DESTRUCTIVE: permanently delete EVERY photo currently attached to one tree (album wipe). The host pauses this call for an explicit user confirmation card. Pass acknowledgement exactly "CLEAR ALBUM" or "清空相册" so a bypassing caller cannot wipe the album without the typing-test guard.)"),
              objectSchema(Json{{"tree_id", property("string")},
                                {"confirmed", property("boolean", kConfirmedDescription)},
                                {"acknowledgement", property("string", R"(Verbatim safety phrase — MUST be "CLEAR ALBUM" or "清空相册". Any other value is rejected.)")}},
                           {"tree_id", "acknowledgement"}),
              std::move(photos), std::move(user)) {}

    // The card shows however the call was allowed: unconfirmed, the tool only refuses.
    bool requiresUserInteraction() const override { return true; }
    PermissionDecision checkPermissions(const Json &input) override {
        return confirmOrAsk(input, QStringLiteral("清空这棵植物的相册"), QStringLiteral("即将永久删除这棵植物的全部照片,操作不可恢复。"));
    }

protected:
    QString useMessage(const Json &input) const override {
        const auto it = input.find("tree_id");
        // An empty id gives no message at all, not a bare "tree: " label.
        return it != input.end() && it->is_string() && !it->get<std::string>().empty()
                   ? QStringLiteral("tree: ") + fromStd(it->get<std::string>())
                   : QString();
    }

    // The order of the checks decides the reply: tree_id, then confirmation, then phrase. An
    // unconfirmed call with a wrong phrase therefore gets the awaiting reply, not
    // AcknowledgementMismatch.
    QCoro::Task<Json> executeData(Json input) override {
        const QString treeId = optionalText(input, "tree_id").value_or(QString());
        const bool confirmed = boolean(input, "confirmed");
        // Spaces around the phrase are forgiven, the rest is compared exactly: " CLEAR ALBUM "
        // passes and "clear album" does not.
        const QString phrase = optionalText(input, "acknowledgement").value_or(QString()).trimmed();
        if (treeId.isEmpty()) throw ToolArgumentError(QStringLiteral("tree_id is required"));
        if (!confirmed) co_return awaitingConfirmation(QStringLiteral("album wipe"));
        if (phrase != QStringLiteral("CLEAR ALBUM") && phrase != QStringLiteral("清空相册"))
            co_return Json{{"ok", false},
                           {"error", "AcknowledgementMismatch"},
                           {"message", "acknowledgement must be exactly \"CLEAR ALBUM\" or \"清空相册\"."}};
        // The listing holds only the signed-in user's live photos of the tree, no other owner type.
        auto pending = _photos->listByTree(treeId);
        // The list is complete before the first removal, so deleting does not disturb the loop; a
        // photo added to the tree afterwards is not touched.
        const QList<PhotoEntity> photos = co_await std::move(pending);
        // An empty album is a normal outcome with deleted 0, and this reply carries no failed_ids
        // key.
        if (photos.isEmpty())
            co_return Json{{"deleted", 0}, {"tree_id", toStd(treeId)}, {"message", "No photos were attached to this tree."}};
        int deleted = 0;
        Json failed = Json::array();
        for (const PhotoEntity &photo : photos) {
            // The try sits inside the loop and around the await, because a failed task rethrows
            // there. One failure then costs one photo, not the rest: of 4 photos with the second
            // failing, deleted ends at 3 and failed_ids holds one id.
            try {
                auto removing = _photos->remove(photo.id);
                co_await std::move(removing);
                ++deleted;
            } catch (const std::exception &) {
                failed.push_back(toStd(photo.id));
            }
        }
        // Partial success is reported instead of thrown, so the caller can see from failed_ids
        // which photos were not removed.
        co_return Json{{"deleted", deleted}, {"failed_ids", failed}, {"tree_id", toStd(treeId)}};
    }
};

}  // namespace

std::vector<AiToolPtr> buildPhotoTools(std::shared_ptr<PhotoRepository> photos, CapabilityUserFn currentUserId) {
    // Both arguments are copied into the two tools; they share the repository, which lives at
    // least until the last of them is released.
    return {std::make_shared<DeletePhotoTool>(photos, currentUserId), std::make_shared<DeleteAllPhotosForTreeTool>(photos, currentUserId)};
}

}  // namespace tl
