#pragma once

#include <type_traits>
#include <utility>

// A unit of work for a TqThreadPool. The pool calls run() once, on one of its worker threads.
//
// Ownership follows autoDelete(): when it is true the pool deletes the runnable (through the
// virtual destructor) once run() has returned or thrown, and start() deletes it when it refuses
// it; when it is false the runnable stays with whoever created it, who must keep it alive until
// it has run. A plain TqRunnable starts with autoDelete() false.
class TqRunnable {
public:
    TqRunnable() = default;
    virtual ~TqRunnable() = default;
    TqRunnable(const TqRunnable&) = delete;
    TqRunnable& operator=(const TqRunnable&) = delete;

    virtual void run() = 0;

    bool autoDelete() const { return autoDelete_; }
    void setAutoDelete(bool on) { autoDelete_ = on; }

private:
    bool autoDelete_ = false;
};

// A runnable that calls a stored callable with no arguments. It is meant to be allocated with new
// and handed to a pool, so it starts with autoDelete() true; the callable (and whatever it
// captured) is destroyed with the runnable.
//     pool.start(new TqCallableRunnable([job] { job->compact(); }), 0);
template <typename Callable>
class TqCallableRunnable : public TqRunnable {
public:
    template <typename F>
        requires std::is_constructible_v<Callable, F&&>
    explicit TqCallableRunnable(F&& callable) : callable_(std::forward<F>(callable)) {
        setAutoDelete(true);
    }

    void run() override { callable_(); }

private:
    Callable callable_;
};

template <typename F>
TqCallableRunnable(F&&) -> TqCallableRunnable<std::decay_t<F>>;
