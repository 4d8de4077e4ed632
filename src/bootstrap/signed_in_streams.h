#pragma once
// The signed-in user's live streams from the backend: the credit balance, the profile and the
// inventory counts, started at sign-in and ended at sign-out.
#include <QObject>
#include <QString>

namespace tl {

class BackendClient;
class BalanceStream;
class InventorySummary;
class ProfileStream;

struct SignedInStreamsInputs {
    /// None: no backend, so no stream starts.
    BackendClient *client = nullptr;
    QString userId;
};

class SignedInStreams {
public:
    /// What is started is a child of `owner` and goes with it at the latest.
    SignedInStreams(SignedInStreamsInputs inputs, QObject *owner);

    /// Starts the streams not running yet.
    void start();
    /// Ends every stream; later reads find none.
    void dispose();

    /// None before start and after dispose.
    BalanceStream *balance() const { return _balance; }
    ProfileStream *profile() const { return _profile; }
    InventorySummary *inventory() const { return _inventory; }
    /// A stream still watches the backend.
    bool isActive() const;

private:
    SignedInStreamsInputs _in;
    QObject *_owner;
    BalanceStream *_balance = nullptr;
    ProfileStream *_profile = nullptr;
    InventorySummary *_inventory = nullptr;
};

}  // namespace tl
