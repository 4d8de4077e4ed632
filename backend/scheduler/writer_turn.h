#pragma once
// A job of the tables' writer that waits on something (a password's hash, a function's peer)
// or is long (an account's deletion) runs there in parts, each part a job of the writer's queue
// in its owner's turn and within a job's budget, like any other job: nothing runs on the writer's
// thread outside the queue's jobs. A part that needs the writer awaits its owner's next turn.
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include "scheduler/http_types.h"
#include "scheduler/owner.h"

namespace tl::backend {

/// Whether a part of a job was stopped at its budget (and so undone whole).
struct JobStops {
    /// The answer to the job should a part of it have been stopped: as a stopped request to the
    /// tables; none while none was.
    std::optional<HttpResponse> stopped() const;
    /// The job's answer: a failure after a stop is told as that stop.
    HttpResponse answer(HttpResponse response) const;

    /// Of the part running now (set by the queue while it runs): the answer to its stop, none
    /// while its budget stopped nothing.
    std::function<std::optional<HttpResponse>()> running;
    std::optional<HttpResponse> stoppedBefore;
};

/// Where the writer's jobs wait for their turn (the tables' ServiceQueue).
class WriterTurns : public QObject {
public:
    using QObject::QObject;
    /// Queues `resume` as a job of `owner`, part of the job `stops` notes: it is called in the
    /// owner's turn with true, or with false should the queue have no place for it or end first.
    virtual void queueTurn(const Owner &owner, std::shared_ptr<JobStops> stops, std::function<void(bool)> resume) = 0;
    /// Whether the queue has ended (its service stops): it gives no more turns.
    bool ended() const { return _ended; }

protected:
    void markEnded() { _ended = true; }

private:
    bool _ended = false;
};

/// The turns of one job: its owner's, on its queue.
class WriterTurn {
public:
    /// The job running now on this thread. Outside a queue's job (a service without its server, as
    /// tests run it), every next turn is had at once.
    static WriterTurn ofThisJob();
    /// A job of `owner`'s that no request began (a deletion a stop cut short).
    WriterTurn(WriterTurns *turns, Owner owner) : _turns(turns), _queued(turns != nullptr), _owner(std::move(owner)) {}

    struct Next {
        const WriterTurn &turn;
        bool had = true;
        bool await_ready() const noexcept { return !turn._queued; }
        bool await_suspend(std::coroutine_handle<> resume) {
            had = !turn._turns.isNull();
            if (!had) return false;
            // Called later, from the queue's thread: never within this call.
            turn._turns->queueTurn(turn._owner, turn._stops, [this, resume](bool given) {
                had = given;
                resume.resume();
            });
            return true;
        }
        bool await_resume() const noexcept { return had; }
    };
    /// Awaited: goes on in the owner's next turn on the writer, as a part of the job. False: no
    /// turn is had (the writer has ended, or had no place for it): touch nothing of the writer.
    Next next() const { return Next{*this}; }
    /// Whether no more turns will be had: the writer's queue has ended (a turn refused before
    /// that is one the queue had no place for at the moment).
    bool ended() const { return _queued && (_turns.isNull() || _turns->ended()); }

    /// Set by the queue while it runs a part of a job.
    class Running {
    public:
        Running(WriterTurns *turns, const Owner &owner, std::shared_ptr<JobStops> stops);
        ~Running();
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        friend class WriterTurn;
        const Running *_outer;
        WriterTurns *_turns;
        const Owner &_owner;
        std::shared_ptr<JobStops> _stops;
    };

private:
    WriterTurn() = default;
    QPointer<WriterTurns> _turns;
    bool _queued = false;
    Owner _owner;
    std::shared_ptr<JobStops> _stops = std::make_shared<JobStops>();
};

}  // namespace tl::backend
