#pragma once
// How the pages hand a tree to QML: its display (title, species name, emoji, picture) looked up
// through the signed-in orchard's shared views, with what the cards and avatars draw.
#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

class OrchardViews;

/// {id, title, speciesName, emoji, imagePath, hasImage, assetUrl, cultivarPicture, ground,
/// stageEmoji}. The species and cultivar come from the shared views (read on first use; a later
/// change of them is announced by the views' change signal).
QVariantMap treeDisplayItem(OrchardViews &orchardViews, const TreeEntity &tree);
/// The keys of `treeDisplayItem`, the roles of a list of trees shown with it.
QList<QByteArray> treeDisplayItemRoles();
/// "qrc:/assets/…" of an image path (the placeholder for none).
QString speciesAssetUrl(const std::optional<QString> &imagePath);
/// The species and cultivar of a tree as the shared views have them now (none while loading).
std::optional<SpeciesEntity> currentSpecies(OrchardViews &orchardViews, const std::optional<QString> &speciesId);
std::optional<CultivarEntity> currentCultivar(OrchardViews &orchardViews, const std::optional<QString> &cultivarId);

/// Runs `work` again while it asked for itself from inside (reading a shared view may deliver a
/// value at once, and that change notice would otherwise rebuild a half-built page state).
class Recompute {
public:
    template <typename F>
    void run(F &&work) {
        if (_busy) {
            _again = true;
            return;
        }
        _busy = true;
        do {
            _again = false;
            work();
        } while (_again);
        _busy = false;
    }

private:
    bool _busy = false;
    bool _again = false;
};

}  // namespace tl::orchard
