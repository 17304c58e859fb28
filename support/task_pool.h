// A short-lived group of threads that runs numbered tasks: the calling
// thread works as one of them, so a pool of one thread is plain serial code.
// It knows nothing of what the tasks do.
#ifndef PELXAMESH_SUPPORT_TASK_POOL_H
#define PELXAMESH_SUPPORT_TASK_POOL_H

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace pelxamesh {

// The number of threads a request of n stands for: n when n >= 1, else the
// machine's cores (at least 1).
int threadCount(int n);

class TaskPool {
public:
    // poll runs on the calling thread only, while tasks run: between the
    // tasks it takes on itself, after each of their pieces (progressed()),
    // and whenever a worker reports a piece done. Returning false stops the
    // run. Null: nothing to poll.
    explicit TaskPool(int threads, std::function<bool()> poll = nullptr);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs task(i) for every i < count, starting them in ascending order on
    // up to the pool's number of threads, and returns when every started
    // task has ended. True when every task ran to its end; false when the
    // run stopped (a false poll, or a task that called stop()). The first
    // exception a task raises stops the run and is raised here again, after
    // every thread has finished.
    bool run(size_t count, const std::function<void(size_t)>& task);

    // For tasks: true once the run is stopping; a long task checks it
    // between its pieces and gives up.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    // For tasks: stops the run.
    void stop();
    // For tasks, after a piece of work: polls at once on the calling thread,
    // or wakes it to poll. False when the run is stopping.
    bool progressed();

private:
    void work();
    bool pollHere();

    const int threads_;
    std::function<bool()> poll_;
    const std::function<void(size_t)>* task_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::thread::id caller_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int running_ = 0;      // workers still inside work(), under mutex_
    bool pending_ = false;  // a worker reported a piece since the last poll, under mutex_
    std::exception_ptr failure_;  // the first exception of a task, under mutex_
};

}  // namespace pelxamesh

#endif
