/*
 * Binds four photo views of the cache to repository reads and marks the list views stale when an
 * owner's photos change. Each loader asks for the repository when it runs, so views can be defined
 * before sign-in and a later read still gets the current repository.
 */
#include "services/orchard/photo_views.h"

#include "services/domain_data/photo_store.h"
#include "services/orchard/orchard_views.h"
#include "services/state/keyed_view_cache.h"
#include "utils/errors.h"

namespace tl::orchard {

void definePhotoViews(KeyedViewCache &cache, std::function<std::shared_ptr<PhotoRepository>()> photos) {
    auto repository = [photos] {
        std::shared_ptr<PhotoRepository> repo = photos ? photos() : nullptr;
        if (!repo) throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
        return repo;
    };
    cache.defineFuture(views::photosByTree, [repository](QString treeId) -> QCoro::Task<std::any> {
        // The local shared pointer keeps the repository alive across the await.
        std::shared_ptr<PhotoRepository> repo = repository();
        co_return std::any(co_await repo->listByTree(treeId));
    });
    cache.defineFuture(views::photosByOwner, [repository](QString key) -> QCoro::Task<std::any> {
        // The key carries the type first, while `listByOwner` takes the id first.
        const auto [ownerType, ownerId] = parsePhotoOwnerKey(key);
        std::shared_ptr<PhotoRepository> repo = repository();
        co_return std::any(co_await repo->listByOwner(ownerId, ownerType));
    });
    cache.defineFuture(views::allUserPhotos, [repository](QString) -> QCoro::Task<std::any> {
        std::shared_ptr<PhotoRepository> repo = repository();
        co_return std::any(co_await repo->listAllForUser());
    });
    cache.defineFuture(views::photoById, [repository](QString id) -> QCoro::Task<std::any> {
        std::shared_ptr<PhotoRepository> repo = repository();
        co_return std::any(co_await repo->getById(id));
    });
}

void invalidateOwnerPhotoLists(KeyedViewCache &cache, const QString &ownerType, const QString &ownerId) {
    cache.invalidate(views::photosByOwner, photoOwnerKey(ownerType, ownerId));
    // A tree's photos sit in two lists: owner type "tree" marks three views stale, any other type
    // two.
    if (ownerType == u"tree") cache.invalidate(views::photosByTree, ownerId);
    cache.invalidate(views::allUserPhotos, QString());
}

}  // namespace tl::orchard
