#include "core/loop/tqtimertable.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace {

// A timer whose task the loop refused is posted again after this pause: a pool kept full by
// parked fibers would otherwise make every turn retry (and warn) at once, and the loop spin.
constexpr std::int64_t kRefusedRetryNs = 1'000'000;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct TqTimerTable::Record_ {
    std::function<void()> callback;
    int intervalUs = 0;
    bool singleShot = false;
    TqFiberLane lane = TqFiberLane::Lane2;
    int id = 0;
    std::int64_t referenceNs = 0; // under the table's mutex
    std::int64_t retryNs = 0;     // under the table's mutex: not due before this after a refusal
    bool inTable = false;         // under the table's mutex
    std::atomic<bool> running{false};
    std::atomic<bool> removed{false};
};

TqTimerTable::~TqTimerTable() {
    clear();
}

TqTimerTable::Key_ TqTimerTable::keyOf_(const Record_& record) {
    const std::int64_t intervalNs = record.intervalUs > 0 ? std::int64_t(record.intervalUs) * 1000 : 0;
    return {std::max(record.referenceNs + intervalNs, record.retryNs), record.id};
}

int TqTimerTable::allocateIdLocked_() {
    for (;;) {
        const int id = static_cast<int>(nextId_++);
        if (id != -1 && records_.find(id) == records_.end())
            return id;
    }
}

int TqTimerTable::add(std::function<void()> callback, int intervalUs, bool singleShot, TqFiberLane lane) {
    auto record = std::make_shared<Record_>();
    record->callback = std::move(callback);
    record->intervalUs = intervalUs;
    record->singleShot = singleShot;
    record->lane = lane;
    std::lock_guard<std::mutex> lock(mutex_);
    record->id = allocateIdLocked_();
    record->referenceNs = steadyNowNs();
    record->inTable = true;
    waiting_.insert(keyOf_(*record));
    records_.emplace(record->id, record);
    ++tableCount_;
    recordCount_.store(records_.size(), std::memory_order_relaxed);
    return record->id;
}

bool TqTimerTable::remove(int id) {
    std::shared_ptr<Record_> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(id);
        if (it == records_.end() || !it->second->inTable)
            return false;
        Record_& record = *it->second;
        const Key_ key = keyOf_(record);
        waiting_.erase(key); // not there while posted
        record.inTable = false;
        record.removed.store(true, std::memory_order_release);
        --tableCount_;
        // A posted callback holds its own reference and finds the timer removed.
        dropped = std::move(it->second);
        records_.erase(it);
        recordCount_.store(records_.size(), std::memory_order_relaxed);
    }
    return true; // the record, and its callback, go here, outside the lock
}

int TqTimerTable::process(const Poster& post) {
    // No timer at all: no lock, no clock. A timer added concurrently wakes the loop, which scans
    // again.
    if (recordCount_.load(std::memory_order_relaxed) == 0)
        return INT_MAX;
    std::vector<std::shared_ptr<Record_>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = steadyNowNs();
        while (!waiting_.empty() && waiting_.begin()->first <= now) {
            const Key_ key = *waiting_.begin();
            waiting_.erase(waiting_.begin());
            const std::shared_ptr<Record_>& record = records_.at(key.second);
            record->running.store(true, std::memory_order_release);
            if (record->singleShot) {
                // Out of the table while posted; the record keeps its id until its task ends.
                record->inTable = false;
                --tableCount_;
            }
            ready.push_back(record);
        }
        if (ready.empty())
            return untilNextLocked_(now);
    }
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    for (const auto& record : ready) {
        std::shared_ptr<Record_> held = record;
        auto task = [this, held] { runTimerTask_(held); };
        if (post(std::move(task), record->lane))
            continue;
        // Refused: due again shortly.
        std::lock_guard<std::mutex> lock(mutex_);
        record->running.store(false, std::memory_order_release);
        if (record->removed.load(std::memory_order_acquire))
            continue;
        record->retryNs = steadyNowNs() + kRefusedRetryNs;
        if (record->singleShot) {
            record->inTable = true;
            ++tableCount_;
        }
        waiting_.insert(keyOf_(*record));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return untilNextLocked_(steadyNowNs());
}

int TqTimerTable::untilNextLocked_(std::int64_t nowNs) const {
    // Posted timers do not count: their tasks are the loop's work already, and one that waits for
    // a free fiber would otherwise keep the loop from ever sleeping.
    if (waiting_.empty())
        return INT_MAX;
    const std::int64_t nextNs = waiting_.begin()->first;
    const std::int64_t leftNs = nextNs - nowNs;
    if (leftNs <= 0)
        return 0;
    const std::int64_t leftUs = (leftNs + 999) / 1000;
    return leftUs >= INT_MAX ? INT_MAX : static_cast<int>(leftUs);
}

void TqTimerTable::runTimerTask_(const std::shared_ptr<Record_>& record) {
    // A single-shot record gives its id back when its task ends, also when the callback throws.
    struct Release {
        TqTimerTable* table;
        const std::shared_ptr<Record_>& record;
        ~Release() {
            if (!record->singleShot)
                return;
            std::lock_guard<std::mutex> lock(table->mutex_);
            auto it = table->records_.find(record->id);
            if (it != table->records_.end() && it->second == record && !record->inTable) {
                table->records_.erase(it);
                table->recordCount_.store(table->records_.size(), std::memory_order_relaxed);
            }
        }
    } release{this, record};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record->running.store(false, std::memory_order_release);
        if (record->removed.load(std::memory_order_acquire))
            return;
        record->referenceNs = steadyNowNs();
        record->retryNs = 0;
        if (record->inTable)
            waiting_.insert(keyOf_(*record));
    }
    record->callback(); // an empty callback throws std::bad_function_call, which the pool logs
}

void TqTimerTable::clear() {
    std::unordered_map<int, std::shared_ptr<Record_>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, record] : records_) {
            record->inTable = false;
            record->removed.store(true, std::memory_order_release);
        }
        dropped.swap(records_);
        recordCount_.store(0, std::memory_order_relaxed);
        waiting_.clear();
        tableCount_ = 0;
    }
}

int TqTimerTable::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tableCount_;
}
