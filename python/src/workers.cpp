/*
 * Turns the workers argument into a thread count and spreads independent tasks over that many
 * threads. run_tasks keeps one Shared on its own stack and passes its address to each thread it
 * starts; those threads and the caller all loop in work, claiming indices from the atomic counter
 * until it reaches the task count. The joins at the end keep that stack object alive for as long
 * as a thread can use it.
 */
#include "workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "arg_binding.hpp"

namespace orb_iot::python {

namespace {

// Stack for each thread: the codec's deepest calls need 128 KiB
// (ORB_IOT_FIT_MIN_STACK), and a process's default may be smaller.
constexpr std::size_t THREAD_STACK = std::size_t{1} << 20;

struct Shared {
    void (*task)(void*, std::size_t);
    void* context;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
};

void work(Shared& shared) {
    for (;;) {
        // Relaxed order is enough, since the counter only has to give out distinct indices; thread
        // creation and joining order the tasks' data. Each thread overshoots once: 3 tasks on 2
        // threads leave next at 5.
        const std::size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= shared.tasks) return;
        shared.task(shared.context, i);
    }
}

void* thread_main(void* shared) {
    work(*static_cast<Shared*>(shared));
    return nullptr;
}

}  // namespace

bool convert_workers(PyObject* obj, std::size_t& out) {
    out = 1;
    if (obj == nullptr) return true;
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) {
        prefix_type_error("workers");
        return false;
    }
    long long value = PyLong_AsLongLong(index);
    if (value == -1 && PyErr_Occurred()) {
        // Beyond 64 bits: too many threads to mean anything but "as many as
        // there are tasks", unless it is negative.
        PyErr_Clear();
        PyObject* zero = PyLong_FromLong(0);
        const int negative = zero == nullptr ? -1 : PyObject_RichCompareBool(index, zero, Py_LT);
        Py_XDECREF(zero);
        if (negative < 0) {
            Py_DECREF(index);
            return false;
        }
        value = negative ? -1 : LLONG_MAX;
    }
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s, got %R", WORKERS_RANGE, index);
        Py_DECREF(index);
        return false;
    }
    Py_DECREF(index);
    if (value == 0) {
        out = std::max(1u, std::thread::hardware_concurrency());
    } else {
        out = static_cast<unsigned long long>(value) < SIZE_MAX ? static_cast<std::size_t>(value) : SIZE_MAX;
    }
    return true;
}

void run_tasks(std::size_t workers, std::size_t tasks, void (*task)(void*, std::size_t), void* context) {
    Shared shared{task, context, tasks};
    std::size_t extra = std::min(workers, tasks);
    // The caller takes one share itself, so 8 workers for 3 tasks start 2 threads. The test keeps
    // 0 tasks from wrapping around.
    extra = extra > 0 ? extra - 1 : 0;
    pthread_t* threads = extra > 0 ? static_cast<pthread_t*>(std::malloc(extra * sizeof(pthread_t))) : nullptr;
    std::size_t started = 0;
    // If the allocation fails, the caller runs every task alone.
    if (threads != nullptr) {
        pthread_attr_t attr;
        const bool attr_ok = pthread_attr_init(&attr) == 0;
        if (attr_ok) (void)pthread_attr_setstacksize(&attr, THREAD_STACK);
        for (; started < extra; ++started)
            if (pthread_create(&threads[started], attr_ok ? &attr : nullptr, thread_main, &shared) != 0) break;
        if (attr_ok) pthread_attr_destroy(&attr);
    }
    work(shared);
    for (std::size_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
    std::free(threads);
}

}  // namespace orb_iot::python
