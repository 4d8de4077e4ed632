#pragma once
// The local database's one worker held by a write that waits to be let go, so that what a test
// queues meanwhile waits behind it however fast the worker runs.
#include <atomic>
#include <future>
#include <memory>

#include "services/sync/local_database.h"
#include "support/coro_test.h"

namespace tl::test {

class HeldDatabaseWorker {
public:
    /// Holds the worker with a write over `table`; held() says whether it got there in time.
    HeldDatabaseWorker(LocalDatabase &db, const QString &table)
        : _write(db.write({table}, [released = _release.get_future().share(), holding = _holding](SQLite::Database &) {
              *holding = true;
              released.wait();
          })) {
        _held = spinUntil([&] { return _holding->load(); });
        if (!_held) letGo();
    }
    ~HeldDatabaseWorker() {
        letGo();
        if (_write) runTask(std::move(*_write));
    }
    bool held() const { return _held; }
    /// Lets the worker go on; the holding write ends on its own.
    void letGo() {
        if (_letGo) return;
        _letGo = true;
        _release.set_value();
    }
    /// Lets the worker go and waits until the holding write has ended.
    void finish() {
        letGo();
        if (_write) runTask(std::move(*_write));
        _write.reset();
    }

private:
    std::promise<void> _release;
    std::shared_ptr<std::atomic<bool>> _holding = std::make_shared<std::atomic<bool>>(false);
    std::optional<QCoro::Task<void>> _write;
    bool _held = false;
    bool _letGo = false;
};

}  // namespace tl::test
