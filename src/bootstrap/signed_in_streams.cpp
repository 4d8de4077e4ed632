/*
 * Creates and deletes one user's backend streams. Each pointer doubles as the started flag, so a
 * repeated start builds nothing twice, while a start after dispose builds new ones.
 */
#include "bootstrap/signed_in_streams.h"

#include <utility>

#include "services/billing/credits.h"
#include "services/domain_data/inventory.h"
#include "services/profile_stream.h"
#include "services/supabase/backend_client.h"

namespace tl {

SignedInStreams::SignedInStreams(SignedInStreamsInputs inputs, QObject *owner) : _in(std::move(inputs)), _owner(owner) {}

void SignedInStreams::start() {
    BackendClient *client = _in.client;
    if (!client) return;
    if (!_balance) _balance = new BalanceStream(client, client->realtime(), _in.userId, _owner);
    if (!_profile) _profile = new ProfileStream(client, client->realtime(), _in.userId, _owner);
    if (!_inventory) _inventory = new InventorySummary(client, client->realtime(), _in.userId, _owner);
}

void SignedInStreams::dispose() {
    // The member is null before the delete runs, so a destructor that leads back here finds no
    // half-destroyed stream, and a second dispose does nothing.
    delete std::exchange(_balance, nullptr);
    delete std::exchange(_profile, nullptr);
    delete std::exchange(_inventory, nullptr);
}

bool SignedInStreams::isActive() const { return (_balance && _balance->isActive()) || (_profile && _profile->isActive()); }

}  // namespace tl
