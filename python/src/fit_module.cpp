// The extension module orb_iot._orb_iot_fit: error-bounded encoding through
// the orb_iot_fit C functions, written against CPython's stable ABI from 3.10
// on, like orb_iot._orb_iot_native beside it.
//
// Python callers get encode_bounded (one packet for the longest prefix that
// one packet holds within the bound), encode_series_bounded (a whole series
// as consecutive packets), check_packet (a packet's sample count and the sum
// of its runs), the frame functions compress_frame, frame_info and
// decompress_frame (a whole array of any shape and numeric dtype in one
// frame), pack_container and unpack_container (the packet containers of
// earlier versions), decode_packets (many packets into one array) and
// __version__.  Refusals of the C functions become
// ValueError with the sample and the limit they name; arguments of the wrong
// type become TypeError.  The module's shared object exports nothing but its
// initialisation function; the C functions it wraps are reachable from a
// ctypes caller in the same process through the capsule _C_API (a table of
// orb_iot_fit_default_options, orb_iot_fit_scratch_size, orb_iot_fit_encode,
// orb_iot_fit_encode_series, orb_iot_fit_check_packet, orb_iot_fit_version
// and orb_iot_fit_version_string, in that order).
//
// Reference ownership is explicit: every function returns a new reference or
// null with an exception set.  The codec runs without the interpreter lock,
// so that other threads go on meanwhile: it reads its own copy of the
// samples (another thread could write to the caller's array) or bytes
// objects it holds a reference to (immutable), writes into buffers no Python
// object sees yet, and keeps no state.  The long calls take workers=, and
// share their work among that many threads for the call (workers.hpp): the
// input cut at boundaries that do not depend on their number, so that the
// result is the same for any number, and the refusal the one of the first
// block refused, as one thread going through the blocks in order meets it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "arg_binding.hpp"
#include "bitpack/payload_unpack.hpp"
#include "bounded/bounded_encoder.hpp"
#include "codec/packet_header.hpp"
#include "codec/reconstruct.hpp"
#include "container/container.hpp"
#include "frame/frame.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "packet_limits.hpp"
#include "stream_binding.hpp"
#include "workers.hpp"

namespace orb_iot::python {

namespace {

// ------------------------------------------------------------ arguments

constexpr const char* FIT_NAMES[] = {"samples",   "max_error", "effort",      "mode",
                                     "preset_id", "max_bytes", "max_samples", "workers"};
// samples and max_error by position or keyword, the options by keyword only
// and optional; a series also takes workers.
Parameters<7> ENCODE_PARAMETERS{"encode_bounded", FIT_NAMES, 2, 2};
Parameters SERIES_PARAMETERS{"encode_series_bounded", FIT_NAMES, 2, 2};

enum FitArg : int { SAMPLES, MAX_ERROR, EFFORT, MODE, PRESET_ID, MAX_BYTES, MAX_SAMPLES, SERIES_WORKERS };

// An option's integer value (Python's __index__), or ValueError with
// `message` when it lies outside [low, high] or beyond any C integer.
bool convert_option(PyObject* obj, const char* argument, long low, long high, const char* message,
                    std::uint8_t& out) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            prefix_type_error(argument);
            return false;
        }
        PyErr_Clear();
    } else if (value >= low && value <= high) {
        out = static_cast<std::uint8_t>(value);
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
    return false;
}

constexpr const char* EFFORT_RANGE = "effort must be 0 (fast) or 1 (thorough)";
constexpr const char* MODE_RANGE = "mode must be 0, 1, 2 or 255 (any layout)";
constexpr const char* PRESET_RANGE = "preset_id must be between 0 and 15";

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

bool convert_bound(PyObject* obj, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // An integer beyond the double range: no bound a double can hold.
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "max_error must be a positive finite number, got an integer too "
                            "large for a double");
            return false;
        }
        prefix_type_error("max_error");
        return false;
    }
    out = value;
    return true;
}

// Scratch memory for the thorough effort, kept from one call to the next:
// it runs to megabytes, and fresh pages from the system on every call cost
// more than the encoding of a short series.  One per thread (the encoder
// runs without the interpreter lock, so calls of several threads overlap);
// it grows to the largest size its thread asked for and goes with the
// thread.  malloc needs no interpreter lock (PyMem_Malloc does).
struct ThreadScratch {
    void* memory = nullptr;
    std::size_t capacity = 0;
    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    ~ThreadScratch() { std::free(memory); }
};
thread_local ThreadScratch thread_scratch;

void* scratch_of(std::size_t size) {
    ThreadScratch& scratch = thread_scratch;
    if (size > scratch.capacity) {
        void* grown = std::malloc(size);
        if (grown == nullptr) return nullptr;
        std::free(scratch.memory);
        scratch.memory = grown;
        scratch.capacity = size;
    }
    return scratch.memory;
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
constexpr std::int64_t OUT_OF_MEMORY = INT64_MIN;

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

// ------------------------------------------------------------ check_packet

constexpr const char* CHECK_NAMES[] = {"packet"};
Parameters CHECK_PARAMETERS{"check_packet", CHECK_NAMES, 1};

// (sample_count, run_sum) of a well-formed packet, whether or not the two
// agree: the caller words the refusal.  A packet the decoder refuses raises
// ValueError.
PyObject* check_packet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(CHECK_PARAMETERS)::Bound bound;
    if (!bind_arguments(CHECK_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!convert_bytes(bound[0], "packet", data, length)) return nullptr;
    orb_iot_fit_packet_summary summary{};
    const std::int32_t code =
        length > UINT32_MAX
            ? ORB_IOT_ERR_INVALID
            : orb_iot_fit_check_packet(data, static_cast<std::uint32_t>(length), &summary);
    if (code != 0 && code != ORB_IOT_FIT_ERR_RUNS) {
        PyErr_SetString(PyExc_ValueError, "malformed packet");
        return nullptr;
    }
    return Py_BuildValue("(kk)", static_cast<unsigned long>(summary.sample_count),
                         static_cast<unsigned long>(summary.run_sum));
}

// ------------------------------------------------------------ decode_packets

constexpr const char* DECODE_NAMES[] = {"packets", "workers", "max_samples"};
Parameters DECODE_PARAMETERS{"decode_packets", DECODE_NAMES, 1, 1};

// A count argument of 0 to 2**64 - 1: ValueError beyond, TypeError for a
// non-integer.
bool convert_count(PyObject* obj, const char* argument, std::uint64_t& out) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s must be between 0 and 2**64 - 1, got %R", argument, obj);
        } else {
            prefix_type_error(argument);
        }
        return false;
    }
    out = value;
    return true;
}

// The packets of one call: each one's bytes and where its samples go.
struct PacketList {
    PyObject** held = nullptr;  // a reference of ours to each packet (bytes), up to count
    std::size_t count = 0;      // packets before the first that is not bytes-like (all of them if none is)
    PyObject* refused = nullptr;  // that item, if any
    const std::uint8_t** data = nullptr;
    std::size_t* length = nullptr;
    std::uint64_t* first = nullptr;  // count + 1 entries: sample offsets, from the headers

    PacketList() = default;
    PacketList(const PacketList&) = delete;
    PacketList& operator=(const PacketList&) = delete;
    ~PacketList() {
        for (std::size_t i = 0; held != nullptr && i < count; ++i) Py_DECREF(held[i]);
        std::free(held);
        std::free(data);
        std::free(length);
        std::free(first);
        Py_XDECREF(refused);
    }
};

// The packets as bytes, each held by a reference of ours while the lock is
// released, whatever becomes of the caller's sequence: bytes as they are
// (immutable), bytearray and memoryview copied into bytes (another thread
// could change them while the decoder reads).  The list ends before the
// first item of any other type, kept in `refused`.  One pass over the
// packets: with many short packets, touching each object is much of the
// work done with the lock held.
bool read_packets(PyObject* obj, PacketList& list) {
    // A snapshot of the items first: converting a bytearray or memoryview
    // may run Python code (a subclass's __bytes__), which could change or
    // empty the caller's list while we read it.  The tuple holds a
    // reference to every item, so each stays alive whatever happens to the
    // list; a tuple given is immutable already and read in place.
    PyObject* sequence = PyTuple_CheckExact(obj) ? Py_NewRef(obj)
                         : PyList_CheckExact(obj) ? PyList_AsTuple(obj)
                                                  : PySequence_Tuple(obj);
    if (sequence == nullptr) return false;
    const auto n = static_cast<std::size_t>(PyTuple_Size(sequence));
    list.held = static_cast<PyObject**>(std::malloc((n + 1) * sizeof(PyObject*)));
    list.data = static_cast<const std::uint8_t**>(std::malloc((n + 1) * sizeof(std::uint8_t*)));
    list.length = static_cast<std::size_t*>(std::malloc((n + 1) * sizeof(std::size_t)));
    list.first = static_cast<std::uint64_t*>(std::malloc((n + 1) * sizeof(std::uint64_t)));
    bool ok = list.held != nullptr && list.data != nullptr && list.length != nullptr && list.first != nullptr;
    if (!ok) PyErr_NoMemory();
    std::uint64_t total = 0;
    for (; ok && list.count < n; ++list.count) {
        const auto i = static_cast<Py_ssize_t>(list.count);
        PyObject* item = PyTuple_GetItem(sequence, i);
        if (PyBytes_Check(item)) {
            Py_INCREF(item);
        } else if (PyByteArray_Check(item) || PyMemoryView_Check(item)) {
            item = PyObject_Bytes(item);
            if (item == nullptr) break;
        } else {
            list.refused = Py_NewRef(item);
            break;
        }
        list.held[list.count] = item;
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        (void)PyBytes_AsStringAndSize(item, &bytes, &size);  // cannot fail for bytes
        const auto* d = reinterpret_cast<const std::uint8_t*>(bytes);
        list.data[list.count] = d;
        list.length[list.count] = static_cast<std::size_t>(size);
        list.first[list.count] = total;
        // The header's sample count (bytes 4-5); a packet too short for one
        // is refused when decoded.
        if (list.length[list.count] >= MIN_PACKET_SIZE) total += d[4] | (d[5] << 8);
    }
    Py_DECREF(sequence);
    if (!ok || PyErr_Occurred()) return false;
    list.first[list.count] = total;
    return true;
}

// Decodes one packet into out, or false for a malformed one: one the
// decoder refuses, or whose runs do not cover its samples.
bool decode_into(const std::uint8_t* data, std::size_t length, double* out) {
    UnpackedPacket unpacked;  // ~32 KiB, in automatic storage by design
    if (unpack_packet({data, length}, unpacked)) return false;
    std::uint64_t runs = 0;
    for (const RunToken& token : unpacked.tokens.view()) runs += token.run;
    const std::uint32_t n = unpacked.header.sample_count;
    if (runs != (n > 0 ? n - 1u : 0u)) return false;
    if (n == 0) return true;
    const Expected<std::uint32_t> written = reconstruct_into(unpacked, out, n);
    return written && written.value() == n;
}

// Packets are decoded in runs of about this many samples (a packet counts
// for 16 more), one run per task.
constexpr std::uint64_t DECODE_RUN = 1 << 16;

PyObject* decode_packets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(DECODE_PARAMETERS)::Bound bound;
    if (!bind_arguments(DECODE_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    std::size_t workers = 1;
    if (!convert_workers(bound[1], workers)) return nullptr;
    std::uint64_t max_samples = UINT64_MAX;
    if (bound[2] != nullptr && bound[2] != Py_None && !convert_count(bound[2], "max_samples", max_samples))
        return nullptr;
    if (!numpy_ready()) return nullptr;
    PacketList list;
    if (!read_packets(bound[0], list)) return nullptr;
    const std::size_t n = list.count;
    const std::uint64_t total = list.first[n];

    if (total > max_samples) return Py_BuildValue("(OOK)", Py_None, Py_None, static_cast<unsigned long long>(total));
    if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(double)) return PyErr_NoMemory();
    double* out = allocate_samples(static_cast<std::size_t>(total));
    // Runs of packets, as their starts; at most one per packet, plus the end.
    auto* runs = static_cast<std::size_t*>(std::malloc((n + 1) * sizeof(std::size_t)));
    if (out == nullptr || runs == nullptr) {
        free_samples(out);
        std::free(runs);
        return PyErr_NoMemory();
    }
    std::size_t run_count = 0;
    for (std::size_t i = 0, work = DECODE_RUN; i < n; ++i) {
        if (work >= DECODE_RUN) {
            runs[run_count++] = i;
            work = 0;
        }
        work += (list.first[i + 1] - list.first[i]) + 16;
    }
    runs[run_count] = n;

    std::atomic<std::size_t> lowest{n};
    auto task = [&](std::size_t r) {
        for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) {
            // Past a packet already found malformed, nothing is of use.
            if (i > lowest.load(std::memory_order_relaxed)) return;
            if (decode_into(list.data[i], list.length[i], out + list.first[i])) continue;
            std::size_t seen = lowest.load(std::memory_order_relaxed);
            while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            return;
        }
    };
    Py_BEGIN_ALLOW_THREADS
    run_tasks(workers, run_count, task);
    Py_END_ALLOW_THREADS
    std::free(runs);
    const std::size_t failed = lowest.load();
    if (failed < n) {
        free_samples(out);
        return Py_BuildValue("(OOK)", Py_None, list.held[failed], static_cast<unsigned long long>(total));
    }
    if (list.refused != nullptr) {
        // Met only after every packet before it decoded.
        free_samples(out);
        PyObject* type = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(list.refused)), "__name__");
        if (type != nullptr)
            PyErr_Format(PyExc_TypeError, "packet must be bytes, bytearray or memoryview, not %S", type);
        Py_XDECREF(type);
        return nullptr;
    }
    PyObject* array = adopt_samples(out, static_cast<Py_ssize_t>(total));
    if (array == nullptr) return nullptr;
    return Py_BuildValue("(NOK)", array, Py_None, static_cast<unsigned long long>(total));
}

// ------------------------------------------------------------ frames

constexpr const char* COMPRESS_NAMES[] = {"array", "max_error", "relative", "effort", "workers", "progress"};
Parameters COMPRESS_PARAMETERS{"compress_frame", COMPRESS_NAMES, 2, 2};
enum CompressArg : int { ARRAY, BOUND, RELATIVE, FRAME_EFFORT, COMPRESS_WORKERS, PROGRESS };

constexpr const char* INFO_NAMES[] = {"data"};
Parameters INFO_PARAMETERS{"frame_info", INFO_NAMES, 1};

constexpr const char* DECOMPRESS_NAMES[] = {"data", "max_elements", "workers"};
Parameters DECOMPRESS_PARAMETERS{"decompress_frame", DECOMPRESS_NAMES, 2, 2};

// The ValueError for a frame the reader refuses; returns null.
PyObject* raise_frame_refusal(std::int64_t code, const std::uint8_t* data, std::size_t length,
                              std::uint64_t count, std::uint64_t max_elements) {
    switch (code) {
        case ORB_IOT_FIT_ERR_NOT_FRAME:
            PyErr_SetString(PyExc_ValueError, "not a frame (it does not start with 'ORBF')");
            break;
        case ORB_IOT_FIT_ERR_VERSION:
            PyErr_Format(PyExc_ValueError,
                         "frame version %d is not one this library reads (it reads version 1)",
                         length > 4 ? static_cast<int>(data[4]) : -1);
            break;
        case ORB_IOT_FIT_ERR_TRUNCATED:
            PyErr_Format(PyExc_ValueError, "frame truncated: its %zu bytes end inside the frame",
                         length);
            break;
        case ORB_IOT_FIT_ERR_CORRUPT:
            PyErr_SetString(PyExc_ValueError,
                            "corrupt frame: a field out of range, counts that do not add up, or "
                            "bytes after the frame's end");
            break;
        case ORB_IOT_FIT_ERR_CHECKSUM:
            PyErr_SetString(PyExc_ValueError, "corrupt frame: its checksum does not match");
            break;
        case ORB_IOT_FIT_ERR_PACKET:
            PyErr_SetString(PyExc_ValueError, "corrupt frame: a packet or lattice segment inside it is malformed");
            break;
        case ORB_IOT_FIT_ERR_TOO_LARGE:
            PyErr_Format(PyExc_ValueError, "the frame holds %llu elements, more than max_elements=%llu",
                         static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(max_elements));
            break;
        default:
            PyErr_Format(PyExc_RuntimeError, "native frame read failed (code %lld)",
                         static_cast<long long>(code));
            break;
    }
    return nullptr;
}

namespace fr = orb_iot::frame;

// Calls progress(elements) from a thread without the interpreter lock, as
// each block is done.  A progress callable that raises does not stop the
// work: its exception is reported as unraisable.
void report_progress(PyObject* progress, std::uint64_t elements) {
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = PyObject_CallFunction(progress, "K", static_cast<unsigned long long>(elements));
    if (result == nullptr) {
        PyErr_WriteUnraisable(progress);
    } else {
        Py_DECREF(result);
    }
    PyGILState_Release(state);
}

// A frame of several blocks on several threads: each block coded in its
// thread's scratch and kept in a buffer of its own, then all joined in
// order, as one thread joins them (frame.hpp): the same frame.  Returns its
// length or a negative code, as orb_iot_fit_frame_compress does, or
// OUT_OF_MEMORY.  `progress`, if not null, hears of every block done.
std::int64_t compress_on_threads(const ArrayCopy& array, const orb_iot_fit_frame_options& options,
                                 std::size_t workers, std::uint8_t* out, std::uint64_t capacity,
                                 PyObject* progress) {
    fr::EncodeOptions eo;
    eo.bound = options.max_error;
    eo.kind = static_cast<fr::BoundKind>(options.bound_kind);
    eo.effort = static_cast<bounded::Effort>(options.effort);
    fr::FramePlan plan;
    const fr::Status planned =
        fr::plan_frame(array.data, array.dtype, {array.shape, static_cast<std::size_t>(array.ndim)}, eo, plan);
    if (planned != fr::Status::Ok) return -static_cast<std::int64_t>(planned);
    auto* kept = static_cast<std::span<const std::uint8_t>*>(
        std::calloc(static_cast<std::size_t>(plan.blocks), sizeof(std::span<const std::uint8_t>)));
    if (kept == nullptr) return OUT_OF_MEMORY;
    std::atomic<bool> short_of_memory{false};
    const std::size_t need = fr::encode_scratch_size(plan.count, plan.effort);
    auto task = [&](std::size_t k) {
        void* scratch = scratch_of(need);
        if (scratch == nullptr) {
            short_of_memory = true;
            return;
        }
        const std::span<const std::uint8_t> block = fr::encode_block(plan, k, {static_cast<std::byte*>(scratch), need});
        if (block.empty()) return;
        auto* copy = static_cast<std::uint8_t*>(std::malloc(block.size()));
        if (copy == nullptr) {
            short_of_memory = true;
            return;
        }
        std::memcpy(copy, block.data(), block.size());
        kept[k] = {copy, block.size()};
        if (progress != nullptr)
            report_progress(progress, std::min<std::uint64_t>(fr::BLOCK_ELEMENTS, plan.count - k * fr::BLOCK_ELEMENTS));
    };
    run_tasks(workers, static_cast<std::size_t>(plan.blocks), task);
    std::int64_t length = OUT_OF_MEMORY;
    if (!short_of_memory) {
        const fr::BlockSource source = [](void* context, std::uint64_t k) {
            return static_cast<const std::span<const std::uint8_t>*>(context)[k];
        };
        const fr::Encoded e = fr::assemble_frame(plan, source, kept, {out, static_cast<std::size_t>(capacity)});
        length = e.status == fr::Status::Ok ? static_cast<std::int64_t>(e.size) : -static_cast<std::int64_t>(e.status);
    }
    for (std::uint64_t k = 0; k < plan.blocks; ++k) std::free(const_cast<std::uint8_t*>(kept[k].data()));
    std::free(kept);
    return length;
}

PyObject* compress_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(COMPRESS_PARAMETERS)::Bound bound;
    if (!bind_arguments(COMPRESS_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    if (!numpy_ready()) return nullptr;
    orb_iot_fit_frame_options options = orb_iot_fit_frame_default_options();
    bool relative = false;
    if (!convert_bound(bound[BOUND], options.max_error)) return nullptr;
    if (bound[RELATIVE] != nullptr && !convert_bool(bound[RELATIVE], "relative", relative))
        return nullptr;
    if (bound[FRAME_EFFORT] != nullptr &&
        !convert_option(bound[FRAME_EFFORT], "effort", ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH,
                        EFFORT_RANGE, options.effort)) {
        return nullptr;
    }
    std::size_t workers = 1;
    if (!convert_workers(bound[COMPRESS_WORKERS], workers)) return nullptr;
    PyObject* progress = bound[PROGRESS] == Py_None ? nullptr : bound[PROGRESS];
    if (progress != nullptr && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    if (!(options.max_error >= 0.0 && std::isfinite(options.max_error))) {
        PyErr_Format(PyExc_ValueError, "max_error must be 0 (lossless) or a positive finite number, got %R",
                     bound[BOUND]);
        return nullptr;
    }
    options.bound_kind = relative ? ORB_IOT_FIT_BOUND_RELATIVE : ORB_IOT_FIT_BOUND_ABSOLUTE;

    // Copied only now, after the conversions above (which may run Python
    // code), and always: the encoder reads it while other threads run.
    ArrayCopy array;
    if (!copy_array(bound[ARRAY], "array", array)) return nullptr;
    const std::uint64_t capacity =
        orb_iot_fit_frame_bound(array.dtype, array.shape, static_cast<std::uint32_t>(array.ndim));
    if (capacity == 0 || capacity > PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_ValueError, "array has too many elements or dimensions for a frame");
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(allocate_buffer(static_cast<std::size_t>(capacity)));
    if (out == nullptr) return PyErr_NoMemory();

    std::int64_t length = 0;
    Py_BEGIN_ALLOW_THREADS
    if ((workers > 1 || progress != nullptr) && array.count > fr::BLOCK_ELEMENTS) {
        length = compress_on_threads(array, options, workers, out, capacity, progress);
    } else {
        const std::size_t need = orb_iot_fit_frame_scratch_size(array.count, options.effort);
        options.scratch = need > 0 ? scratch_of(need) : nullptr;
        options.scratch_size = need;
        length = need > 0 && options.scratch == nullptr
                     ? OUT_OF_MEMORY
                     : orb_iot_fit_frame_compress(array.data, array.dtype, array.shape,
                                                  static_cast<std::uint32_t>(array.ndim), &options, out, capacity);
    }
    Py_END_ALLOW_THREADS
    PyObject* result = nullptr;
    if (length >= 0) {
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out),
                                           static_cast<Py_ssize_t>(length));
    } else if (length == OUT_OF_MEMORY) {
        PyErr_NoMemory();
    } else if (length == ORB_IOT_ERR_INVALID) {
        PyErr_SetString(PyExc_ValueError, "array has too many elements or dimensions for a frame");
    } else {
        // The arguments were checked above and the buffers sized from the C
        // bounds: any other refusal is a fault of ours.
        PyErr_Format(PyExc_RuntimeError, "native frame compress failed (code %lld)",
                     static_cast<long long>(length));
    }
    free_buffer(out);
    return result;
}

// The frame's own description, or false with the refusal raised.
bool read_info(PyObject* obj, const std::uint8_t*& data, std::size_t& length,
               orb_iot_fit_frame_info& info) {
    if (!convert_bytes(obj, "data", data, length)) return false;
    // bytes are immutable, and the caller's argument keeps them alive: they
    // are read in place, without the lock (the check reads the whole frame).
    std::int32_t code = 0;
    Py_BEGIN_ALLOW_THREADS
    code = orb_iot_fit_frame_inspect(data, length, &info);
    Py_END_ALLOW_THREADS
    if (code < 0) {
        raise_frame_refusal(code, data, length, 0, 0);
        return false;
    }
    return true;
}

PyObject* shape_tuple(const orb_iot_fit_frame_info& info) {
    PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(info.ndim));
    if (shape == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < info.ndim; ++i) {
        PyObject* dim = PyLong_FromUnsignedLongLong(info.shape[i]);
        if (dim == nullptr || PyTuple_SetItem(shape, static_cast<Py_ssize_t>(i), dim) < 0) {
            Py_DECREF(shape);
            return nullptr;
        }
    }
    return shape;
}

PyObject* frame_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(INFO_PARAMETERS)::Bound bound;
    if (!bind_arguments(INFO_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    orb_iot_fit_frame_info info{};
    if (!read_info(bound[0], data, length, info)) return nullptr;
    // The lattice segments, which the C description does not count: the
    // frame was checked just now, so this reads it again without failing.
    frame::FrameInfo whole;
    if (frame::read_frame_info({data, length}, whole) != frame::Status::Ok) whole = frame::FrameInfo{};
    PyObject* shape = shape_tuple(info);
    if (shape == nullptr) return nullptr;
    // Segments by kind: (segments, elements).
    return Py_BuildValue(
        "{s:s,s:N,s:K,s:d,s:K,s:{s:(KK),s:(KK),s:(KK),s:(KK)},s:K}", "dtype", dtype_name(info.dtype),
        "shape", shape, "count", static_cast<unsigned long long>(info.element_count), "max_error",
        info.max_error, "nonfinite", static_cast<unsigned long long>(info.nonfinite_count),
        "segments", "raw", static_cast<unsigned long long>(info.raw_segments),
        static_cast<unsigned long long>(info.raw_elements), "constant",
        static_cast<unsigned long long>(info.constant_segments),
        static_cast<unsigned long long>(info.constant_elements), "packets",
        static_cast<unsigned long long>(info.packet_segments),
        static_cast<unsigned long long>(info.packet_elements), "lattice",
        static_cast<unsigned long long>(whole.lattice_segments),
        static_cast<unsigned long long>(whole.lattice_elements), "packets",
        static_cast<unsigned long long>(info.packet_count));
}

// Parts of a frame for the threads that read it: a few per thread, so that
// a slow part (raw values, runs of NaN) does not hold the others up, and
// none of fewer values than this.
constexpr std::uint64_t READ_PART_VALUES = 1 << 16;
constexpr std::size_t READ_PARTS_PER_THREAD = 4;

PyObject* decompress_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(DECOMPRESS_PARAMETERS)::Bound bound;
    if (!bind_arguments(DECOMPRESS_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    if (!numpy_ready()) return nullptr;
    std::uint64_t max_elements = 0;
    if (!convert_count(bound[1], "max_elements", max_elements)) return nullptr;
    std::size_t workers = 1;
    if (!convert_workers(bound[2], workers)) return nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    // bytes are immutable, and the caller's argument keeps them alive: they
    // are read in place, without the lock.
    if (!convert_bytes(bound[0], "data", data, length)) return nullptr;
    const std::size_t wanted =
        workers == 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                   workers < SIZE_MAX / READ_PARTS_PER_THREAD ? workers * READ_PARTS_PER_THREAD
                                                                              : SIZE_MAX,
                                   fr::MAX_READ_PARTS));
    auto* parts = new (std::nothrow) fr::ReadPart[wanted];
    if (parts == nullptr) return PyErr_NoMemory();
    fr::FrameInfo info;
    fr::Parts cut;
    Py_BEGIN_ALLOW_THREADS
    cut = fr::read_parts({data, length}, max_elements, READ_PART_VALUES, {parts, wanted}, info);
    Py_END_ALLOW_THREADS
    if (cut.status != fr::Status::Ok) {
        delete[] parts;
        return raise_frame_refusal(-static_cast<std::int64_t>(cut.status), data, length, info.element_count,
                                   max_elements);
    }
    const std::uint64_t width = orb_iot_fit_dtype_size(static_cast<std::uint8_t>(info.dtype));
    void* out = info.element_count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / width
                    ? nullptr
                    : allocate_buffer(static_cast<std::size_t>(info.element_count * width));
    if (out == nullptr) {
        delete[] parts;
        return PyErr_NoMemory();
    }
    std::atomic<bool> malformed{false};
    auto task = [&](std::size_t t) {
        if (fr::decode_part({data, length}, parts[t], static_cast<std::uint8_t*>(out)) != fr::Status::Ok)
            malformed = true;
    };
    Py_BEGIN_ALLOW_THREADS
    run_tasks(workers, static_cast<std::size_t>(cut.count), task);
    Py_END_ALLOW_THREADS
    delete[] parts;
    if (malformed) {
        free_buffer(out);
        return raise_frame_refusal(ORB_IOT_FIT_ERR_PACKET, data, length, info.element_count, max_elements);
    }
    return adopt_array(out, static_cast<std::uint8_t>(info.dtype), static_cast<int>(info.ndim), info.shape);
}

// ------------------------------------------------------------ containers

constexpr const char* PACK_NAMES[] = {"packets"};
Parameters PACK_PARAMETERS{"pack_container", PACK_NAMES, 1};

constexpr const char* UNPACK_NAMES[] = {"data"};
Parameters UNPACK_PARAMETERS{"unpack_container", UNPACK_NAMES, 1};

// The container of a list of bytes objects, as bytes.
PyObject* pack_container(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(PACK_PARAMETERS)::Bound bound;
    if (!bind_arguments(PACK_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    PyObject* list = bound[0];
    if (!PyList_Check(list)) {
        raise_type_mismatch("packets", list, "list");
        return nullptr;
    }
    // The list's items are read while nothing else runs: no Python code is
    // called between here and the copy into the result.
    const Py_ssize_t count = PyList_Size(list);
    using Packet = std::span<const std::uint8_t>;
    Packet* packets = nullptr;
    if (count > 0) {
        packets = static_cast<Packet*>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(Packet)));
        if (packets == nullptr) return PyErr_NoMemory();
    }
    PyObject* result = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        if (!convert_bytes(PyList_GetItem(list, i), "packets item", data, length)) goto done;
        packets[i] = Packet(data, length);
    }
    {
        const std::span<const Packet> all(packets, static_cast<std::size_t>(count));
        const std::uint64_t size = container::container_size(all);
        if (size == 0 || size > PY_SSIZE_T_MAX) {
            PyErr_SetString(PyExc_ValueError,
                            "a container holds at most 4294967295 packets of at most "
                            "4294967295 bytes each");
            goto done;
        }
        result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (result == nullptr) goto done;
        // A new bytes object is written once, before anyone else sees it.
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result));
        const container::Packed packed =
            container::pack_container(all, std::span<std::uint8_t>(out, static_cast<std::size_t>(size)));
        if (packed.status != container::Status::Ok) {  // sized above: a fault of ours
            Py_CLEAR(result);
            PyErr_SetString(PyExc_RuntimeError, "native container pack failed");
        }
    }
done:
    PyMem_Free(packets);
    return result;
}

// The ValueError for a container the reader refuses; returns null.
PyObject* raise_container_refusal(const container::Scan& scan) {
    const unsigned long long index = scan.index + 1ull;
    const unsigned long long count = scan.count;
    switch (scan.status) {
        case container::Status::PacketMissing:
            return PyErr_Format(PyExc_ValueError,
                                "container truncated: packet %llu of %llu is missing", index, count);
        case container::Status::PacketShort:
            return PyErr_Format(PyExc_ValueError,
                                "container truncated: packet %llu of %llu claims %llu bytes, %llu "
                                "remain",
                                index, count, static_cast<unsigned long long>(scan.claimed),
                                static_cast<unsigned long long>(scan.remaining));
        case container::Status::StrayBytes:
            return PyErr_Format(PyExc_ValueError,
                                "container has %llu stray bytes after its %llu packets",
                                static_cast<unsigned long long>(scan.remaining), count);
        default:
            PyErr_SetString(PyExc_ValueError,
                            "not a packet container (it does not start with 'ORBS' and a count)");
            return nullptr;
    }
}

// The packets of a container, as a list of bytes objects.
PyObject* unpack_container(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(UNPACK_PARAMETERS)::Bound bound;
    if (!bind_arguments(UNPACK_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!convert_bytes(bound[0], "data", data, length)) return nullptr;
    const std::span<const std::uint8_t> bytes(data, length);
    // First the whole check and the count (at most (length - 8) / 4 for a
    // valid container), then the packets' places.
    const container::Scan scan = container::scan_container(bytes, {});
    if (scan.status != container::Status::Ok) return raise_container_refusal(scan);
    container::Slice* slices = nullptr;
    if (scan.count > 0) {
        slices = static_cast<container::Slice*>(PyMem_Malloc(scan.count * sizeof(container::Slice)));
        if (slices == nullptr) return PyErr_NoMemory();
        container::scan_container(bytes, std::span<container::Slice>(slices, scan.count));
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(scan.count));
    for (std::uint32_t i = 0; list != nullptr && i < scan.count; ++i) {
        PyObject* packet = PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(data + slices[i].offset),
            static_cast<Py_ssize_t>(slices[i].length));
        if (packet == nullptr || PyList_SetItem(list, static_cast<Py_ssize_t>(i), packet) < 0) {
            Py_CLEAR(list);
        }
    }
    PyMem_Free(slices);
    return list;
}


// ------------------------------------------------------------ the module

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
PyMethodDef CHECK_DEF = {
    "check_packet",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(check_packet)),
    METH_FASTCALL | METH_KEYWORDS,
    "check_packet(packet)\n--\n\n"
    "The sample count a packet's header gives and the sum of its payload's runs,\n"
    "without decoding, as (sample_count, run_sum).  A packet whose runs cover its\n"
    "samples has run_sum == max(sample_count - 1, 0).  Raises ValueError for a\n"
    "packet the decoder refuses (length, magic, version, checksum, flags, payload)."};

PyMethodDef COMPRESS_DEF = {
    "compress_frame",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compress_frame)),
    METH_FASTCALL | METH_KEYWORDS,
    "compress_frame(array, max_error, *, relative=False, effort=0, workers=1, progress=None)\n--\n\n"
    "A whole NumPy array (float64, float32 or an integer type of 8 to 64 bits, any\n"
    "shape and strides) as one frame, every finite value within max_error (a\n"
    "fraction of the array's range when relative is true; 0: lossless).\n"
    "effort: 0 fast, 1 thorough; workers: threads for its blocks of 131070\n"
    "elements (0: one per core; the frame is the same); progress: called with the\n"
    "number of elements of each block as it is done, for arrays of more than one\n"
    "block.  Returns the frame as bytes."};
PyMethodDef INFO_DEF = {
    "frame_info",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(frame_info)),
    METH_FASTCALL | METH_KEYWORDS,
    "frame_info(data)\n--\n\n"
    "What a frame says about itself, after checking all of it: a dict of dtype\n"
    "(its NumPy name), shape, count (elements), max_error (the absolute bound;\n"
    "0: lossless), nonfinite (NaN and infinities), segments ({'raw', 'constant',\n"
    "'packets'}: (segments, elements) each) and packets.  Raises ValueError for\n"
    "bytes that are not a valid frame."};
PyMethodDef DECOMPRESS_DEF = {
    "decompress_frame",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompress_frame)),
    METH_FASTCALL | METH_KEYWORDS,
    "decompress_frame(data, max_elements, *, workers=1)\n--\n\n"
    "The array a frame holds, with its dtype and shape, written by up to\n"
    "`workers` threads (0: one per core).  A frame of more than max_elements\n"
    "elements is refused before anything is allocated.  Raises ValueError for\n"
    "bytes that are not a valid frame."};
PyMethodDef PACK_DEF = {
    "pack_container",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pack_container)),
    METH_FASTCALL | METH_KEYWORDS,
    "pack_container(packets)\n--\n\n"
    "A list of packets (bytes) joined into one container: 'ORBS', the count, then\n"
    "each packet's length and bytes (32-bit little-endian numbers).  Raises\n"
    "ValueError when a count or length does not fit 32 bits."};
PyMethodDef UNPACK_DEF = {
    "unpack_container",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(unpack_container)),
    METH_FASTCALL | METH_KEYWORDS,
    "unpack_container(data)\n--\n\n"
    "The packets of a container, as a list of bytes.  Raises ValueError for a\n"
    "wrong magic, a truncated length or packet, or bytes after the last packet;\n"
    "the packets themselves are not checked."};

PyMethodDef DECODE_PACKETS_DEF = {
    "decode_packets",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode_packets)),
    METH_FASTCALL | METH_KEYWORDS,
    "decode_packets(packets, *, workers=1, max_samples=None)\n--\n\n"
    "The samples of packets (an iterable of bytes, or bytearray or memoryview,\n"
    "which are copied), joined in one float64 array, decoded by up to `workers`\n"
    "threads (0: one per core).  Returns (samples, malformed, total): total is\n"
    "the sum of the headers' sample counts; malformed is None, or the first\n"
    "malformed packet (one the decoder refuses, or whose runs do not cover its\n"
    "samples), as bytes, and samples is then None.  Where total exceeds\n"
    "max_samples (None: no limit), nothing is decoded: (None, None, total).\n"
    "TypeError for an item of another type, after the packets before it decoded."};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_orb_iot_fit",
    "Error-bounded encoding into orb_iot packets, and whole arrays as frames.",
    0,  // no per-module state; a re-import hands back the same module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The C functions, for callers in the same process (ctypes, other
// extensions), without exporting them from the shared object.
using DefaultOptionsFn = orb_iot_fit_options (*)(void);
using ScratchSizeFn = size_t (*)(uint64_t, uint8_t);
using EncodeFn = decltype(&orb_iot_fit_encode);
using EncodeSeriesFn = decltype(&orb_iot_fit_encode_series);
using CheckPacketFn = decltype(&orb_iot_fit_check_packet);
using VersionFn = decltype(&orb_iot_fit_version);
using VersionStringFn = decltype(&orb_iot_fit_version_string);
struct CFunctions {
    DefaultOptionsFn default_options;
    ScratchSizeFn scratch_size;
    EncodeFn encode;
    EncodeSeriesFn encode_series;
    CheckPacketFn check_packet;
    VersionFn version;
    VersionStringFn version_string;
};
const CFunctions C_FUNCTIONS = {orb_iot_fit_default_options, orb_iot_fit_scratch_size,
                                orb_iot_fit_encode,          orb_iot_fit_encode_series,
                                orb_iot_fit_check_packet,    orb_iot_fit_version,
                                orb_iot_fit_version_string};
constexpr const char* C_API_NAME = "orb_iot._orb_iot_fit._C_API";

// Process-wide, as in orb_iot._orb_iot_native: NumPy's API table serves one
// interpreter only, so the first to import the module keeps it.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* the_module = nullptr;

PyObject* create_module() {
    PyObject* module = create_module_with(
        MODULE_DEF, {&ENCODE_DEF, &SERIES_DEF, &CHECK_DEF, &COMPRESS_DEF, &INFO_DEF, &DECOMPRESS_DEF,
                    &PACK_DEF, &UNPACK_DEF, &DECODE_PACKETS_DEF});
    if (module == nullptr) return nullptr;
    // The version of the library compiled into the module.
    bool ok = PyModule_AddStringConstant(module, "__version__", orb_iot_fit_version_string()) == 0 &&
              add_stream_encoder(module);
    if (ok) {
        // The table is constant; the capsule only hands out its address.
        PyObject* capsule =
            PyCapsule_New(const_cast<CFunctions*>(&C_FUNCTIONS), C_API_NAME, nullptr);
        ok = capsule != nullptr && PyModule_AddObjectRef(module, "_C_API", capsule) == 0;
        Py_XDECREF(capsule);
    }
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace orb_iot::python

PyMODINIT_FUNC PyInit__orb_iot_fit(void) {
    using namespace orb_iot::python;
    return single_module(owner_interpreter, the_module, "orb_iot._orb_iot_fit", create_module);
}
