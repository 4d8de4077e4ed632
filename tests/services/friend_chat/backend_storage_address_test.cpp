// What another user's addresses may make this device load: only the backend's own storage.
#include <gtest/gtest.h>

#include "services/friend_chat/backend_storage_address.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(FriendAvatarAddress, OnlyTheBackendsStorageAndTheAppsResourcesAreShown) {
    const QUrl hosted("https://proj.example.co"), local("http://127.0.0.1:54321");
    const QString ownUpload = "https://proj.example.co/storage/v1/object/public/avatars/u1/avatar_1.png";
    const struct {
        const char *address;
        QUrl backend;
        bool shown;
    } cases[] = {
        // What the app itself stores: the public URL of an upload to the "avatars" bucket.
        {"https://proj.example.co/storage/v1/object/public/avatars/u1/avatar_1.png", hosted, true},
        {"  https://PROJ.example.co:443/storage/v1/object/public/avatars/u2.jpg ", hosted, true},
        {"http://127.0.0.1:54321/storage/v1/object/public/avatars/u1/a.png", local, true},
        {"qrc:/assets/default_avatar.png", hosted, true},
        // Anywhere else another user may point.
        {"https://tracker.example/pixel.png", hosted, false},
        {"https://proj.example.co.tracker.example/storage/v1/object/public/a.png", hosted, false},
        {"http://proj.example.co/storage/v1/object/public/avatars/a.png", hosted, false},
        {"https://proj.example.co:8443/storage/v1/object/public/avatars/a.png", hosted, false},
        {"https://proj.example.co/rest/v1/profiles", hosted, false},
        {"https://proj.example.co/storage/v1/object/public/../../../rest/v1/profiles", hosted, false},
        {"https://proj.example.co/storage/v1/object/public/%2e%2e/%2E%2E/auth/v1/user", hosted, false},
        {"http://192.168.1.1/storage/v1/object/public/a.png", hosted, false},
        {"http://127.0.0.1:8080/storage/v1/object/public/a.png", local, false},
        {"http://127.0.0.1:54321/storage/v1/object/public/a.png", QUrl(), false},
        {"file:///home/me/.ssh/id_rsa", hosted, false},
        {"data:image/png;base64,AAAA", hosted, false},
        {"", hosted, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(shownFriendAvatar(c.address, c.backend), c.shown ? QString(c.address).trimmed() : QString());
    }
    // A backend served below a path keeps its storage below that path.
    EXPECT_TRUE(isBackendStorageAddress(QUrl("https://h.example/api/storage/v1/object/sign/b/a.png"), QUrl("https://h.example/api/")));
    EXPECT_FALSE(isBackendStorageAddress(QUrl(ownUpload), QUrl("https://proj.example.co/api")));
}

}  // namespace TL_UNITY_ID
