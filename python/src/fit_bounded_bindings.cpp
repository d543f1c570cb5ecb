// encode_bounded and encode_series_bounded of orb_iot._orb_iot_fit: the
// error-bounded encoder over a copy of the samples, without the interpreter
// lock; a long series in blocks shared among `workers` threads, with the
// same packets for any number of them.  A refusal becomes a ValueError that
// names the sample and the limit.
#include "fit_bindings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arg_binding.hpp"
#include "bounded/bounded_encoder.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "packet_limits.hpp"
#include "workers.hpp"

namespace orb_iot::python {

namespace {

constexpr const char* FIT_NAMES[] = {"samples",   "max_error", "effort",      "mode",
                                     "preset_id", "max_bytes", "max_samples", "workers"};
// samples and max_error by position or keyword, the options by keyword only
// and optional; a series also takes workers.
Parameters<7> ENCODE_PARAMETERS{"encode_bounded", FIT_NAMES, 2, 2};
Parameters SERIES_PARAMETERS{"encode_series_bounded", FIT_NAMES, 2, 2};

enum FitArg : int { SAMPLES, MAX_ERROR, EFFORT, MODE, PRESET_ID, MAX_BYTES, MAX_SAMPLES, SERIES_WORKERS };

// The options record from the optional keywords (defaults: fast, any mode,
// preset 8).
bool convert_options(PyObject* const* bound, orb_iot_fit_options& options) {
    options = orb_iot_fit_default_options();
    if (bound[EFFORT] != nullptr &&
        !convert_option(bound[EFFORT], "effort", ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH,
                        EFFORT_RANGE, options.effort)) {
        return false;
    }
    if (bound[MODE] != nullptr &&
        !convert_option(bound[MODE], "mode", 0, ORB_IOT_FIT_ANY_MODE, MODE_RANGE, options.mode)) {
        return false;
    }
    if (options.mode > 2 && options.mode != ORB_IOT_FIT_ANY_MODE) {
        PyErr_Format(PyExc_ValueError, "%s, got %d", MODE_RANGE, static_cast<int>(options.mode));
        return false;
    }
    return bound[PRESET_ID] == nullptr ||
           convert_option(bound[PRESET_ID], "preset_id", 0, 15, PRESET_RANGE, options.preset_id);
}

// Everything both functions read: the options and the bound, converted in
// signature order, then a copy of the samples (`copy` owns it), which the
// encoder reads while other threads run.
struct Call {
    const double* samples = nullptr;
    std::uint64_t count = 0;
    double max_error = 0.0;
    orb_iot_fit_options options{};
    orb_iot_fit_limits limits{};
    double* copy = nullptr;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { PyMem_Free(copy); }
};

bool read_call(PyObject* const* bound, Call& call) {
    if (!numpy_ready() || !check_sample_array(bound[SAMPLES], "samples")) return false;
    if (!convert_bound(bound[MAX_ERROR], call.max_error)) return false;
    if (!convert_options(bound, call.options)) return false;
    if (!convert_limits(bound[MAX_BYTES], bound[MAX_SAMPLES], call.limits)) return false;

    // The conversions above may have run Python code (__float__, __index__),
    // so the array is looked at again only now.
    SampleView view{};
    if (!view_sample_array(bound[SAMPLES], "samples", view)) return false;
    if (!view.contiguous) {
        PyErr_SetString(PyExc_ValueError, "samples must be a contiguous float64 array");
        return false;
    }
    call.count = static_cast<std::uint64_t>(view.length);
    // The samples are copied, with the lock held: once it is released any
    // thread may write to the array (or to the buffer under a read-only
    // view of it).  The copy is also aligned for doubles, whatever the
    // view's offset; it costs little beside the encoding.
    if (call.count > 0) {
        const std::size_t bytes = static_cast<std::size_t>(call.count) * sizeof(double);
        call.copy = static_cast<double*>(PyMem_Malloc(bytes));
        if (call.copy == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(call.copy, view.data, bytes);
    }
    static const double no_samples = 0.0;  // the C functions refuse a count of 0 themselves
    call.samples = call.copy != nullptr ? call.copy : &no_samples;

    // The thorough effort works in scratch memory that the caller provides;
    // its size depends on the build of the encoder (0 means none).
    if (call.options.effort == ORB_IOT_FIT_THOROUGH) {
        const std::size_t need = orb_iot_fit_scratch_size(call.count, ORB_IOT_FIT_THOROUGH);
        if (need > 0) {
            call.options.scratch = scratch_of(need);
            if (call.options.scratch == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            call.options.scratch_size = need;
        }
    }
    return true;
}

// ------------------------------------------------------------ refusals

// The exception for a refused call, from the return code and the detail
// record; returns null.
PyObject* raise_refusal(std::int64_t code, const orb_iot_fit_detail& detail, const Call& call) {
    const unsigned long long index = detail.index;
    const bool has_sample = index < call.count;
    PyObject* value = PyFloat_FromDouble(detail.value);
    PyObject* sample = PyFloat_FromDouble(has_sample ? call.samples[index] : 0.0);
    PyObject* bound = PyFloat_FromDouble(call.max_error);
    if (value == nullptr || sample == nullptr || bound == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(sample);
        Py_XDECREF(bound);
        return nullptr;
    }
    switch (detail.limit) {
        case ORB_IOT_FIT_LIMIT_COUNT:
            PyErr_SetString(PyExc_ValueError,
                            "samples is empty: a packet holds at least one sample");
            break;
        case ORB_IOT_FIT_LIMIT_BOUND:
            PyErr_Format(PyExc_ValueError, "max_error must be a positive finite number, got %R",
                         value);
            break;
        case ORB_IOT_FIT_LIMIT_NONFINITE:
            PyErr_Format(PyExc_ValueError,
                         "samples must be finite: sample %llu is %R (drop or fill missing "
                         "readings before encoding)",
                         index, value);
            break;
        case ORB_IOT_FIT_LIMIT_BINARY32:
            // A packet stores its first sample as a binary32 float, and a
            // packet must start at this sample: the one before could not
            // follow the series past it within the bound.
            if (std::isinf(detail.value)) {
                PyErr_Format(PyExc_ValueError,
                             "sample %llu (%R) must start a packet, and it is beyond the 32-bit "
                             "float range in which a packet stores its first sample",
                             index, sample);
            } else {
                PyErr_Format(PyExc_ValueError,
                             "max_error=%R is below the error of storing sample %llu (%R) as a "
                             "32-bit float (%R); a packet must start at that sample, and packets "
                             "store their first sample as a 32-bit float",
                             bound, index, sample, value);
            }
            break;
        case ORB_IOT_FIT_LIMIT_EFFORT:
            PyErr_Format(PyExc_ValueError, "%s, got %R", EFFORT_RANGE, value);
            break;
        case ORB_IOT_FIT_LIMIT_MODE:
            PyErr_Format(PyExc_ValueError, "%s, got %R", MODE_RANGE, value);
            break;
        case ORB_IOT_FIT_LIMIT_BUDGET:
        case ORB_IOT_FIT_LIMIT_WINDOW:
            raise_limit_refusal(detail.limit, detail.value);
            break;
        default:
            // A null pointer, too small an output or scratch: the buffers
            // here are sized from the C bounds, so this is a fault of ours.
            PyErr_Format(PyExc_RuntimeError, "native bounded encode failed (code %lld, limit %u)",
                         static_cast<long long>(code), static_cast<unsigned>(detail.limit));
            break;
    }
    Py_DECREF(value);
    Py_DECREF(sample);
    Py_DECREF(bound);
    return nullptr;
}

// ------------------------------------------------------------ encode_bounded

PyObject* encode_bounded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(ENCODE_PARAMETERS)::Bound bound;
    if (!bind_arguments(ENCODE_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    Call call;
    if (!read_call(bound.data(), call)) return nullptr;

    // The C bound for the longest packet there can be never runs short.
    const std::uint64_t longest = call.count < ORB_IOT_MAX_SAMPLES ? call.count : ORB_IOT_MAX_SAMPLES;
    const std::uint32_t capacity = ORB_IOT_ENCODE_BOUND(longest > 0 ? longest : 1);
    auto* out = static_cast<std::uint8_t*>(PyMem_Malloc(capacity));
    if (out == nullptr) return PyErr_NoMemory();

    std::uint32_t covered = 0;
    orb_iot_fit_detail detail{};
    std::int32_t length = 0;
    Py_BEGIN_ALLOW_THREADS
    length = orb_iot_fit_encode_limited(call.samples, call.count, call.max_error, &call.options, &call.limits,
                                        out, capacity, &covered, &detail);
    Py_END_ALLOW_THREADS
    PyObject* result = nullptr;
    if (length < 0) {
        raise_refusal(length, detail, call);
    } else {
        PyObject* packet = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), length);
        PyObject* count = packet == nullptr ? nullptr : PyLong_FromUnsignedLong(covered);
        if (count != nullptr) result = PyTuple_Pack(2, packet, count);
        Py_XDECREF(packet);
        Py_XDECREF(count);
    }
    PyMem_Free(out);
    return result;
}

// ------------------------------------------------------------ encode_series_bounded

// A long series is cut into blocks at the multiples of SERIES_BLOCK, each
// encoded on its own (on several threads when asked) and the packets joined
// in order, so that they are the same whatever the number of threads.  A
// multiple whose sample no packet can start from (its binary32 value
// farther than the bound) is no cut: the block before runs on to the next.
// The cuts stand at the same places in any stretch of the series that
// starts at a cut, so that encoding such stretches one by one gives the
// packets of the whole.  A cut ends a packet that one encoder would have
// carried on: at most one packet more per block, whose header (14 bytes) is
// little beside a block's packets.
constexpr std::uint64_t SERIES_BLOCK = 2 * std::uint64_t{ORB_IOT_MAX_SAMPLES};

// Block starts, in `starts` (malloc'd, count + 1 entries, the last n); a
// series with NaN or infinities, or a bound that is no bound, stays one
// block for the encoder to refuse as a whole.  False when out of memory.
bool series_blocks(const double* x, std::uint64_t n, double e, std::uint64_t*& starts, std::uint64_t& count) {
    const std::uint64_t most = n / SERIES_BLOCK + 1;
    starts = static_cast<std::uint64_t*>(std::malloc((most + 1) * sizeof(std::uint64_t)));
    if (starts == nullptr) return false;
    count = 1;
    starts[0] = 0;
    bool cut = e > 0.0 && std::isfinite(e);
    for (std::uint64_t i = 0; cut && i < n; ++i) cut = std::isfinite(x[i]);
    for (std::uint64_t i = SERIES_BLOCK; cut && i < n; i += SERIES_BLOCK)
        if (bounded::binary32_error(x[i]) <= e) starts[count++] = i;
    starts[count] = n;
    return true;
}

// One block's packets, or why it has none.
struct SeriesBlock {
    std::uint8_t* bytes = nullptr;
    std::uint32_t* lengths = nullptr;
    std::uint64_t packets = 0;
    std::int64_t code = 0;  // < 0: refused; OUT_OF_MEMORY: no memory for it
    orb_iot_fit_detail detail{};
};

void encode_series_block(const Call& call, std::uint64_t start, std::uint64_t n, SeriesBlock& block) {
    orb_iot_fit_options options = call.options;
    if (options.effort == ORB_IOT_FIT_THOROUGH) {
        options.scratch_size = orb_iot_fit_scratch_size(n, ORB_IOT_FIT_THOROUGH);
        options.scratch = options.scratch_size > 0 ? scratch_of(options.scratch_size) : nullptr;
        if (options.scratch_size > 0 && options.scratch == nullptr) {
            block.code = OUT_OF_MEMORY;
            return;
        }
    }
    // Room for the worst case, one 14-byte packet per sample; only what is
    // written is touched, and the rest is handed back below.
    const std::uint64_t room = ORB_IOT_FIT_SERIES_BOUND(n > 0 ? n : 1);
    block.bytes = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(room)));
    block.lengths = static_cast<std::uint32_t*>(std::malloc(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(std::uint32_t)));
    if (block.bytes == nullptr || block.lengths == nullptr) {
        block.code = OUT_OF_MEMORY;
        return;
    }
    block.code = orb_iot_fit_encode_series_limited(call.samples + start, n, call.max_error, &options, &call.limits,
                                                   block.bytes, room, block.lengths, n, &block.packets, &block.detail);
    block.detail.index += start;
    if (block.code > 0) {
        void* smaller = std::realloc(block.bytes, static_cast<std::size_t>(block.code));
        if (smaller != nullptr) block.bytes = static_cast<std::uint8_t*>(smaller);
    }
}

PyObject* packet_list(const SeriesBlock* blocks, std::uint64_t count) {
    std::uint64_t total = 0;
    for (std::uint64_t k = 0; k < count; ++k) total += blocks[k].packets;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(total));
    if (list == nullptr) return nullptr;
    Py_ssize_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t offset = 0;
        for (std::uint64_t i = 0; i < blocks[k].packets; ++i) {
            const std::uint32_t length = blocks[k].lengths[i];
            PyObject* packet =
                PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blocks[k].bytes + offset), length);
            if (packet == nullptr || PyList_SetItem(list, at++, packet) < 0) {
                Py_DECREF(list);
                return nullptr;
            }
            offset += length;
        }
    }
    return list;
}

PyObject* encode_series_bounded(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    decltype(SERIES_PARAMETERS)::Bound bound;
    if (!bind_arguments(SERIES_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    std::size_t workers = 1;
    if (!convert_workers(bound[SERIES_WORKERS], workers)) return nullptr;
    Call call;
    if (!read_call(bound.data(), call)) return nullptr;

    std::uint64_t* starts = nullptr;
    std::uint64_t count = 0;
    SeriesBlock* blocks = nullptr;
    std::uint64_t failed = 0;
    Py_BEGIN_ALLOW_THREADS
    if (series_blocks(call.samples, call.count, call.max_error, starts, count)) {
        blocks = static_cast<SeriesBlock*>(std::calloc(count, sizeof(SeriesBlock)));
    }
    failed = count;
    if (blocks != nullptr) {
        auto task = [&](std::size_t k) {
            encode_series_block(call, starts[k], starts[k + 1] - starts[k], blocks[k]);
        };
        run_tasks(workers, count, task);
        // The first block refused is the series' refusal: the one a single
        // encoder, going through the blocks in order, meets first.
        failed = 0;
        while (failed < count && blocks[failed].code >= 0) ++failed;
    }
    Py_END_ALLOW_THREADS

    PyObject* result = nullptr;
    if (blocks == nullptr) {
        PyErr_NoMemory();
    } else if (failed == count) {
        result = packet_list(blocks, count);
    } else if (blocks[failed].code == OUT_OF_MEMORY) {
        PyErr_NoMemory();
    } else {
        raise_refusal(blocks[failed].code, blocks[failed].detail, call);
    }
    for (std::uint64_t k = 0; blocks != nullptr && k < count; ++k) {
        std::free(blocks[k].bytes);
        std::free(blocks[k].lengths);
    }
    std::free(blocks);
    std::free(starts);
    return result;
}

}  // namespace

PyMethodDef ENCODE_DEF = {
    "encode_bounded",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_bounded)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_bounded(samples, max_error, *, effort=0, mode=255, preset_id=8, max_bytes=0, max_samples=0)\n--\n\n"
    "One packet for the longest prefix of samples (at most 65535) that one packet\n"
    "holds with every decoded sample within max_error.  Returns (packet, covered).\n"
    "effort: 0 fast, 1 thorough; mode: 0, 1 or 2 for the layouts of that mode\n"
    "only, 255 for any; preset_id: recorded in the header (0-15); max_bytes: the\n"
    "most bytes a packet takes (0: no budget, else at least 14); max_samples: the\n"
    "most samples it covers (0: 65535)."};
PyMethodDef SERIES_DEF = {
    "encode_series_bounded",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_series_bounded)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_series_bounded(samples, max_error, *, effort=0, mode=255, preset_id=8, max_bytes=0, max_samples=0, workers=1)\n--\n\n"
    "A whole series of 1 or more samples as consecutive packets, each decoding\n"
    "within max_error of its samples.  Returns the list of packets.  Options\n"
    "as for encode_bounded.  A series is coded in blocks of about 131070 samples,\n"
    "on up to `workers` threads (0: one per core); the packets are the same for\n"
    "any number."};

}  // namespace orb_iot::python
