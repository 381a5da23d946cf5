// The graph's commands on the engine's own thread: the windows' calls either wait for them
// within a bound, or send them and are told when they are done.

#include "EngineError.h"
#include "GraphPrivate.h"
#include "Logging.h"
#include "Units.h"

#include <QScopeGuard>

#include <algorithm>

namespace media {

TFilterGraph::Private::Private(TFilterGraph* owner) : q(owner), engine(makeEngine()) {
}

std::unique_ptr<EngineThread> TFilterGraph::Private::makeEngine() {
    // Both run on the engine's thread; the queued calls die with `q`.
    auto drained = [this] {
        QMetaObject::invokeMethod(
            q, [this] { reclaim(); }, Qt::QueuedConnection);
    };
    auto failed = [this](std::exception_ptr error) {
        QMetaObject::invokeMethod(
            q,
            [this, error] {
                try {
                    std::rethrow_exception(error);
                } catch (const EngineError& engineError) {
                    emit q->transportFailed(engineError);
                } catch (const std::exception& other) {
                    qCWarning(lcEngine) << "engine command failed:" << other.what();
                }
            },
            Qt::QueuedConnection);
    };
    return std::make_unique<EngineThread>(drained, failed);
}

void TFilterGraph::Private::becomeBusy() {
    if (!busy) {
        // Handed over as they stand: the windows' answers until the commands say otherwise.
        publishFacts();
        if (states) {
            intendedState = states->current();
        }
    }
    busy = true;
    // The engine's thread reads the bus itself meanwhile; a watch left on would fire without
    // end on what it leaves there.
    if (graph && graph->busWatch) {
        graph->busWatch->setEnabled(false);
    }
}

void TFilterGraph::Private::reclaim() {
    if (!busy || !engine->idle()) {
        return;
    }
    busy = false;
    intendedState.reset();
    intendedPosition.reset();
    intendedVolume.reset();
    if (graph && graph->busWatch) {
        graph->busWatch->setEnabled(true);
    }
    drainBus();
    emit q->transportIdle();
}

void TFilterGraph::Private::callEngine(const EngineThread::Work& work,
                                       std::chrono::nanoseconds bound, Errands* meanwhile) {
    assertQtThread();
    becomeBusy();
    struct ReclaimAfter {
        Private* d;
        ~ReclaimAfter() { d->reclaim(); }
    } reclaimAfter{this};
    // The call is done once its work is; the thread marks itself idle a moment later.
    const bool answered =
        meanwhile != nullptr ? engine->call(work, bound, *meanwhile) : engine->call(work, bound);
    if (!answered || !engine->waitIdle(bound)) {
        qCWarning(lcEngine) << "the engine did not answer within" << bound.count() / 1'000'000
                            << "ms";
        throw EngineError::timedOut();
    }
}

void TFilterGraph::Private::renderOnEngine(const char* uri,
                                           const std::function<void(QSize)>& sizeKnown) {
    earlySize.arm(sizeKnown);
    const auto disarm = qScopeGuard([this] { earlySize.disarm(); });
    callEngine(
        [this, uri] {
            states->render(uri);
            dumpGraph();
        },
        kEngineCallBound, &errands);
}

void TFilterGraph::Private::sendEngine(EngineThread::Work work, Merge merge) {
    assertQtThread();
    becomeBusy();
    engine->send(
        [this, work = std::move(work)] {
            struct PublishAfter {
                Private* d;
                ~PublishAfter() { d->publishFacts(); }
            } publishAfter{this};
            work();
        },
        merge);
}

void TFilterGraph::Private::publishFacts() {
    Facts read = readFacts();
    const std::lock_guard lock(publishedMutex);
    published = read;
}

TFilterGraph::Private::Facts TFilterGraph::Private::facts() const {
    assertQtThread();
    if (!busy) {
        return readFacts();
    }
    const std::lock_guard lock(publishedMutex);
    Facts answer = published;
    if (intendedPosition) {
        answer.position = intendedPosition;
    }
    if (intendedVolume) {
        answer.volume = *intendedVolume;
    }
    return answer;
}

// The stuck thread keeps what it works on: the graph of this activation is left behind with
// it, never destroyed under it, and a new thread serves the next film.
void TFilterGraph::Private::abandonEngine() {
    qCWarning(lcEngine) << "the engine did not stop within" << kTeardownBound.count() / 1'000'000
                        << "ms; its thread and pipeline are left to the program's exit";
    abandoned = true;
    engine->abandon();
    (void)engine.release();
    (void)graph.release();
    (void)seeking.release();
    (void)states.release();
    engine = makeEngine();
    busy = false;
    intendedState.reset();
    intendedPosition.reset();
}

void TFilterGraph::requestState(GraphEvent event) {
    d->assertQtThread();
    d->notify(event);
    if (!d->graph || !d->graph->hasFilm) {
        return;
    }
    d->becomeBusy(); // before the intent: it takes the state as it stands
    d->intendedState = event == GraphEvent::Run     ? Running
                       : event == GraphEvent::Pause ? Paused
                                                    : Stopped;
    d->sendEngine(
        [this, event] {
            d->states->change(event);
            d->dumpGraph();
        },
        Private::NoMerge);
}

bool TFilterGraph::playsOn() const {
    return state() == Running;
}

void TFilterGraph::requestRun() {
    requestState(GraphEvent::Run);
}

void TFilterGraph::requestPause() {
    requestState(GraphEvent::Pause);
}

void TFilterGraph::requestStop() {
    requestState(GraphEvent::Stop);
}

void TFilterGraph::requestPositionTicks(std::int64_t ticks) {
    d->assertQtThread();
    if (!d->graph || !d->graph->hasFilm) {
        return;
    }
    // Clamped as the move will be, so that steps beyond either end count from that end.
    const std::int64_t ns = d->clampedTarget(units::ticksToNs(ticks), d->facts());
    d->intendedPosition = ns;
    d->sendEngine([this, ns] { d->seeking->setPosition(ns); }, Private::MergeMoves);
}

std::int64_t TFilterGraph::Private::clampedTarget(std::int64_t ns, const Facts& facts) const {
    ns = std::max<std::int64_t>(ns, 0);
    if (facts.duration && *facts.duration > 0) {
        ns = std::min(ns, *facts.duration);
    }
    return ns;
}

void TFilterGraph::requestStep(double seconds) {
    d->assertQtThread();
    const std::optional<std::int64_t> by = units::secondsToNs(seconds);
    if (!d->graph || !d->graph->hasFilm || !by) {
        return;
    }
    // A target known now (a move under way, or nothing under way and the picture where it
    // is): the step is a move from it, and later presses count from its target.
    std::optional<std::int64_t> from = d->intendedPosition;
    if (!from && !d->busy) {
        from = d->facts().position;
    }
    if (from) {
        requestPositionTicks(units::nsToTicks(*from + *by));
        return;
    }
    if (!d->busy) {
        return; // nothing to count from
    }
    // A pause or steps by picture under way: where they leave the picture is known only once
    // they have, on the engine's thread.
    d->pendingStepNs += *by;
    d->sendEngine(
        [this] {
            const Private::Facts now = d->readFacts();
            const std::int64_t step = d->pendingStepNs.exchange(0);
            if (now.position) {
                d->seeking->setPosition(d->clampedTarget(*now.position + step, now));
            }
        },
        Private::MergeSteps);
}

void TFilterGraph::requestPosition(double seconds) {
    if (const auto ns = units::secondsToNs(seconds)) {
        requestPositionTicks(units::nsToTicks(*ns));
    }
}

bool TFilterGraph::Private::stepFrames(int steps) {
    for (; steps != 0; steps += steps > 0 ? -1 : 1) {
        const std::optional<std::int64_t> shown = frames.newestStart();
        if (!shown || !seeking->stepFrame(steps > 0, *shown)) {
            return false;
        }
    }
    return true;
}

void TFilterGraph::requestFrameStep(bool forward) {
    d->assertQtThread();
    if (!d->graph || !d->graph->hasFilm) {
        return;
    }
    d->pendingFrameSteps += forward ? 1 : -1;
    // Where the steps land is known only once they have: until then, the last landing.
    d->intendedPosition.reset();
    d->sendEngine([this] { d->stepFrames(d->pendingFrameSteps.exchange(0)); },
                  Private::MergeFrameSteps);
}

bool TFilterGraph::stepFrame(bool forward) {
    d->assertQtThread();
    if (!d->graph || !d->graph->hasFilm) {
        return false;
    }
    bool stepped = false;
    d->callEngine([this, forward, &stepped] { stepped = d->stepFrames(forward ? 1 : -1); });
    return stepped;
}

bool TFilterGraph::transportBusy() const {
    return d->busy;
}

bool TFilterGraph::waitForTransport(std::chrono::milliseconds bound) {
    d->assertQtThread();
    const bool idle = d->engine->waitIdle(bound);
    d->reclaim();
    return idle;
}

} // namespace media
