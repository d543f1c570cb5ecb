// Work shared among threads by the calls of orb_iot._orb_iot_fit that run
// without the interpreter lock: the `workers` argument, and running a list
// of independent tasks on that many threads.
//
// Threads are started for one call and joined before it returns: the
// module keeps no threads and no state between calls.  They are POSIX
// threads rather than std::thread, whose failure to start would be an
// exception (and, in a module built without exceptions, an abort): a thread
// that cannot be started only leaves its share of the tasks to the others.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace orb_iot::python {

// The message both layers give for a workers value out of range.
inline constexpr const char* WORKERS_RANGE = "workers must be 0 (one per core) or a positive integer";

// The `workers` argument (an integer, by __index__) as a thread count: 0
// becomes the number of cores (std::thread::hardware_concurrency), a value
// not passed (null) the default 1.  ValueError for a negative value,
// TypeError for a non-integer.
bool convert_workers(PyObject* obj, std::size_t& out);

// Runs task(context, i) once for every i in [0, tasks), on up to `workers`
// threads, the calling one among them, handing out the indices in
// increasing order; returns when every task is done, and everything the
// tasks wrote is then visible to the caller.  Call it without the
// interpreter lock: the tasks must not touch Python objects.
void run_tasks(std::size_t workers, std::size_t tasks, void (*task)(void* context, std::size_t i),
               void* context);

template <class F>
void run_tasks(std::size_t workers, std::size_t tasks, F& f) {
    run_tasks(workers, tasks, [](void* context, std::size_t i) { (*static_cast<F*>(context))(i); }, &f);
}

}  // namespace orb_iot::python
