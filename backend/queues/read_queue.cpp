/*
 * Runs queued reads on a fixed set of readers, each handed to one pool task at a time. A read
 * enters through `submit`, waits in the fair queue and is started by `startNextLocked`, which runs
 * after a push and again whenever a reader comes back, so the queue needs no dispatcher thread.
 * Time spent on loops and on readers is charged to the same queue, which orders the owners' turns.
 */
#include "queues/read_queue.h"

#include <algorithm>
#include <chrono>

#include "queues/service_queue.h"
#include "scheduler/limits.h"
#include "service/backend_reader.h"
#include "service/client_presence.h"

namespace tl::backend {

ReadQueue::ReadQueue(BackendService &service, int readers) : _queue(LimitTable::kReadsWaiting.queue<Job>()) {
    const PartLimit running = LimitTable::readersRunning(std::max(2, readers));
    for (qint64 i = 0; i < running.inAll; ++i) {
        _readers.push_back(std::make_unique<BackendReader>(service));
        _free.push_back(_readers.back().get());
    }
    _atOncePerOwner = int(running.perOwner);
    _keptForNone = size_t(running.keptForNone);
    _pool.setMaxThreadCount(int(running.inAll));
}

// Members are destroyed in reverse order, `_free`, `_queue` and `_lock` before `_pool`, so the
// tasks that use them must have ended first.
ReadQueue::~ReadQueue() { close(); }

void ReadQueue::close() {
    {
        const std::lock_guard guard(_lock);
        _closed = true;
        while (_queue.pop()) {
        }
    }
    // Waited for without the lock, as each running task takes it to give its reader back.
    _pool.waitForDone();
}

void ReadQueue::submit(const Owner &owner, HttpRequest request, Done done, Sent sent) {
    FairQueue<Job>::Pushed pushed;
    {
        const std::lock_guard guard(_lock);
        if (_closed) {
            pushed.refusal = FairQueue<Job>::Refusal::QueueFull;
            pushed.refused = Job{std::move(request), std::move(done)};
        } else {
            if (sent == Sent::PastItsTry && _long.insert(owner.group()).second) _longGroups = _long.size();
            pushed = _queue.push(owner, Job{std::move(request), std::move(done)});
            startNextLocked();
        }
    }
    // Refused outside the lock: this read, or the newest of the owner holding the most.
    if (!pushed.refused) return;
    Job &job = *pushed.refused;
    if (job.request.client && job.request.client->gone()) return;
    const bool ownerFull = pushed.refusal == FairQueue<Job>::Refusal::OwnerFull;
    job.done(Outcome{queueRefusal(ownerFull), std::move(job.request)});
}

bool ReadQueue::mayRunHere(const Owner &owner) {
    if (_closed) return false;
    // Read without the lock: a count just out of date costs at most one needless try or one locked
    // look-up.
    if (_longGroups == 0) return true;
    const std::lock_guard guard(_lock);
    return !_long.count(owner.group());
}

void ReadQueue::ranHere(const std::vector<std::pair<Owner, std::chrono::nanoseconds>> &used) {
    const std::lock_guard guard(_lock);
    for (const auto &[owner, time] : used) _queue.charge(owner, time);
}

void ReadQueue::Charges::add(const Owner &owner, std::chrono::nanoseconds used) {
    const auto now = std::chrono::steady_clock::now();
    if (_due.empty()) _firstEnded = now;
    const auto it = std::find_if(_due.begin(), _due.end(), [&owner](const auto &due) { return due.first.id == owner.id; });
    if (it == _due.end()) _due.emplace_back(owner, used);
    else it->second += used;
    // Checked only when a read is added: with ends at 0, 0.4 and 1.1 ms, the third flushes all
    // three. After a last read, the owning loop must call `flush` itself.
    if (now - _firstEnded >= kChargedWithin) flush();
}

void ReadQueue::Charges::flush() {
    if (_due.empty()) return;
    _queue.ranHere(_due);
    _due.clear();
}

void ReadQueue::startNextLocked() {
    const auto gone = [](const Job &job) { return job.request.client && job.request.client->gone(); };
    // An owner runs at most its share of the readers, and the last free one is kept for an owner
    // with no read running: a crowd of owners each running one leaves a reader for the next.
    const auto mayRun = [this](const Owner &owner) {
        const auto it = _running.find(owner.group());
        if (it == _running.end()) return true;
        // With `_keptForNone` 1 and two readers free, an owner already running a read may take
        // one; with one free it may not.
        return it->second < _atOncePerOwner && _free.size() > _keptForNone;
    };
    while (!_free.empty()) {
        std::optional<FairQueue<Job>::Entry> next = _queue.pop(gone, mayRun);
        if (!next) return;
        BackendReader *reader = _free.back();
        _free.pop_back();
        ++_running[next->owner.group()];
        _pool.start([this, reader, owner = next->owner, job = std::make_shared<Job>(std::move(next->item))] {
            const auto began = std::chrono::steady_clock::now();
            Outcome outcome;
            // An exception must not leave the task: the reader would never return to `_free` and
            // its group would stay counted as running.
            try {
                outcome.response = reader->serve(job->request);
            } catch (const std::exception &e) {
                outcome.response = internalFailure(e);
            }
            const auto took = std::chrono::steady_clock::now() - began;
            {
                const std::lock_guard guard(_lock);
                _free.push_back(reader);
                const QString group = owner.group();
                const bool lastRunning = --_running[group] <= 0;
                if (lastRunning) _running.erase(group);
                // A read of 1.5 ms clears the group's mark even while others of it run; one of 5
                // ms does so only as its last.
                if ((lastRunning || took < kTriedHereFor) && _long.erase(group)) _longGroups = _long.size();
                _queue.charge(owner, took);
                if (!_closed) startNextLocked();
            }
            outcome.request = std::move(job->request);
            // Called after the lock is released, so `done` may submit again without deadlock.
            job->done(std::move(outcome));
        });
    }
}

}  // namespace tl::backend
