#pragma once
// The shared views of the signed-in user's photos: a tree's photos, an owner's photos (keyed by
// the owner key), the user's newest 200 and one photo by id. Each is read once per key from the
// local mirror and read again when the capture flow or an album marks it stale.
#include <QString>

#include <functional>
#include <memory>

namespace tl {
class KeyedViewCache;
class PhotoRepository;
}

namespace tl::orchard {

/// `photos` answers none before the user's sync runs; reading a view then fails.
void definePhotoViews(KeyedViewCache &cache, std::function<std::shared_ptr<PhotoRepository>()> photos);

/// Marks stale every list that can hold the owner's photos: the owner's, the tree's when the
/// owner is a tree, and the user's newest photos.
void invalidateOwnerPhotoLists(KeyedViewCache &cache, const QString &ownerType, const QString &ownerId);

}  // namespace tl::orchard
