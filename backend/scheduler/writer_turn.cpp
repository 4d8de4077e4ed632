/*
 * Links a job to its later turns through a thread-local pointer to the part now running, which
 * ofThisJob copies from.
 */
#include "scheduler/writer_turn.h"

namespace tl::backend {
namespace {

/// The part of a job the queue runs now on this thread.
thread_local const WriterTurn::Running *runningNow = nullptr;

}  // namespace

std::optional<HttpResponse> JobStops::stopped() const {
    // An earlier stop wins over the running part's.
    if (stoppedBefore || !running) return stoppedBefore;
    return running();
}

HttpResponse JobStops::answer(HttpResponse response) const {
    if (response.status < 400) return response;
    return stopped().value_or(std::move(response));
}

WriterTurn::Running::Running(WriterTurns *turns, const Owner &owner, std::shared_ptr<JobStops> stops)
    : _outer(runningNow), _turns(turns), _owner(owner), _stops(std::move(stops)) {
    runningNow = this;
}

// Putting the outer part back lets these nest, provided they end in reverse order.
WriterTurn::Running::~Running() { runningNow = _outer; }

WriterTurn WriterTurn::ofThisJob() {
    WriterTurn turn;
    if (!runningNow) return turn;
    turn._turns = runningNow->_turns;
    turn._queued = true;
    // Copied, as Running holds only a reference to the owner.
    turn._owner = runningNow->_owner;
    turn._stops = runningNow->_stops;
    return turn;
}

}  // namespace tl::backend
