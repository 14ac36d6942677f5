#include "core/threads/tqthread.h"

#include "core/base/tqdebug.h"
#include "core/object/tqpointer.h"

TqThread::TqThread(const TqString& name, TqObject* parent)
    : TqObject(parent), thread_(std::make_unique<tq::atomic::Thread>(name)), name_(name) {
    initializeCallbacks_();
}

TqThread::~TqThread() {
    thread_->quit();
    thread_->join();
    // The owned thread has ended (or, on its own thread, has dropped its callbacks); nothing will
    // emit for this object any more.
    thread_.reset();
}

void TqThread::initializeCallbacks_() {
    thread_->setStartedCallback([this] { started(); });
    thread_->setFinishedCallback([this] { finished(); });
}

bool TqThread::start() {
    if (thread_->isRunning()) {
        tqWarningC("tq.core.runtime.tqthread") << "start() called on already-running TqThread '" << name_ << "'";
        return false;
    }
    if (!thread_->start())
        return false;
    // A guarded pointer rather than the address: an object that later takes this address must not
    // have its run() called by a task meant for this one.
    TqPointer<TqThread> self(this);
    thread_->postTaskOnLane(
        [self] {
            TqThread* thread = self.data();
            if (thread && TqObject::isLive(thread))
                thread->run();
        },
        TqFiberLane::Lane2, TqPostAdmission::Kept);
    return true;
}

void TqThread::run() {}

void TqThread::started() {
    emitSignal(&TqThread::started, "started");
}

void TqThread::finished() {
    emitSignal(&TqThread::finished, "finished");
}

bool TqThread::postTaskOnLane(std::function<void()> task, TqFiberLane lane) {
    return thread_->postTaskOnLane(std::move(task), lane);
}

void TqThread::quit() {
    thread_->quit();
}

void TqThread::wait() {
    thread_->join();
}
