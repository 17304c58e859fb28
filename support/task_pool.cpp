/*
 * run() hands out task numbers from the atomic counter next_ to the calling thread and up to
 * threads_ - 1 extra threads, all looping in work(). The caller does its share, then waits on
 * wake_ until running_ reaches zero, running the poll each time a worker sets pending_ through
 * progressed(). stop_ is the shared stop flag: a false poll, stop() or a task's exception sets it.
 * The first exception is kept in failure_ and raised again once every thread has been joined.
 */
#include "support/task_pool.h"

#include <new>
#include <system_error>
#include <vector>

namespace pelxamesh {

int threadCount(int n)
{
    if (n >= 1) return n;
    unsigned cores = std::thread::hardware_concurrency();
    return cores >= 1 ? (int)cores : 1;
}

TaskPool::TaskPool(int threads, std::function<bool()> poll) : threads_(threads >= 1 ? threads : 1), poll_(std::move(poll))
{
}

TaskPool::~TaskPool() {}

void TaskPool::stop()
{
    stop_.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(mutex_);
    wake_.notify_all();
}

bool TaskPool::pollHere()
{
    if (stopping()) return false;
    if (poll_ && !poll_()) {
        stop();
        return false;
    }
    return true;
}

bool TaskPool::progressed()
{
    // On the calling thread the poll runs at once. A worker only sets pending_, and only when
    // there is a poll to run.
    if (std::this_thread::get_id() == caller_) return pollHere();
    if (stopping()) return false;
    if (poll_) {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_ = true;
        wake_.notify_all();
    }
    return !stopping();
}

void TaskPool::work()
{
    for (;;) {
        if (stopping()) break;
        // Each index is taken exactly once, and an index at or past count ends the thread's loop.
        size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) break;
        try {
            (*task_)(i);
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
            wake_.notify_all();
            break;
        }
        // The calling thread polls between its own tasks.
        if (std::this_thread::get_id() == caller_ && !pollHere()) break;
    }
}

bool TaskPool::run(size_t count, const std::function<void(size_t)>& task)
{
    task_ = &task;
    count_ = count;
    next_.store(0);
    stop_.store(false);
    failure_ = nullptr;
    pending_ = false;
    caller_ = std::this_thread::get_id();

    // Example: 4 threads and 2 tasks start 1 extra thread, while 1 task or none starts no extra
    // thread.
    size_t extra = count > 1 ? (size_t)threads_ - 1 : 0;
    if (extra > count - 1) extra = count - 1;
    std::vector<std::thread> workers;
    running_ = 0;
    try {
        workers.reserve(extra);
        for (size_t w = 0; w < extra; ++w) {
            workers.emplace_back([this] {
                work();
                std::lock_guard<std::mutex> hold(mutex_);
                --running_;
                wake_.notify_all();
            });
            // Counted once started (it may already have ended and counted
            // itself out): a thread that cannot be had is simply not counted.
            std::lock_guard<std::mutex> hold(mutex_);
            ++running_;
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked: the ones started and this thread do the work.
    } catch (const std::bad_alloc&) {
    }

    work();

    // The workers' reports are polled here until the last of them ends.
    {
        std::unique_lock<std::mutex> hold(mutex_);
        while (running_ > 0) {
            wake_.wait(hold, [this] { return running_ == 0 || pending_; });
            // pending_ is cleared and the lock dropped, so the poll runs while workers can still
            // report or end.
            if (pending_ && running_ > 0) {
                pending_ = false;
                hold.unlock();
                pollHere();
                hold.lock();
            }
        }
    }
    for (std::thread& t : workers) t.join();

    task_ = nullptr;
    if (failure_) {
        std::exception_ptr e = failure_;
        failure_ = nullptr;
        std::rethrow_exception(e);
    }
    // True only when nothing stopped the run and every index was handed out.
    return !stopping() && next_.load() >= count;
}

}  // namespace pelxamesh
