// compress_frame, frame_info and decompress_frame of orb_iot._orb_iot_fit:
// a whole NumPy array as one frame and back, its blocks coded and read on
// `workers` threads without the interpreter lock, with the same frame for
// any number of them.
#include "fit_bindings.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "arg_binding.hpp"
#include "bounded/bounded_encoder.hpp"
#include "frame/frame.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "workers.hpp"

namespace orb_iot::python {

namespace {

// Turns a NumPy array into one frame of bytes, describes a frame, and turns a frame back into an
// array. Each entry point binds and converts its arguments with the interpreter lock held, then
// releases the lock for the coding or reading and takes it again to build the result or raise.
// Compression works on a private copy of the array, either through one C call or block by block on
// threads, with the blocks joined in order afterwards. Decompression first validates the frame and
// cuts it into parts, then allocates the output and lets the threads decode into that one buffer.
// Failures travel as negative codes and become exceptions only once the lock is held.
constexpr const char* COMPRESS_NAMES[] = {"array", "max_error", "relative", "effort", "workers", "progress"};
// The first two names are required and may be given by position; the others are optional and by
// keyword only.
Parameters COMPRESS_PARAMETERS{"compress_frame", COMPRESS_NAMES, 2, 2};
// Indexes into the bound arguments, so the order must stay that of COMPRESS_NAMES.
enum CompressArg : int { ARRAY, BOUND, RELATIVE, FRAME_EFFORT, COMPRESS_WORKERS, PROGRESS };

constexpr const char* INFO_NAMES[] = {"data"};
Parameters INFO_PARAMETERS{"frame_info", INFO_NAMES, 1};

constexpr const char* DECOMPRESS_NAMES[] = {"data", "max_elements", "workers"};
// decompress_frame reads these by plain index (0, 1, 2), so reordering the names means changing
// those indexes too.
Parameters DECOMPRESS_PARAMETERS{"decompress_frame", DECOMPRESS_NAMES, 2, 2};

// The ValueError for a frame the reader refuses; returns null.
PyObject* raise_frame_refusal(std::int64_t code, const std::uint8_t* data, std::size_t length,
                              std::uint64_t count, std::uint64_t max_elements) {
    switch (code) {
        case ORB_IOT_FIT_ERR_NOT_FRAME:
            PyErr_SetString(PyExc_ValueError, "not a frame (it does not start with 'ORBF')");
            break;
        case ORB_IOT_FIT_ERR_VERSION:
            // The version is the byte after the four-byte magic; -1 is printed when the data is
            // too short to have one.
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
            // The only case that uses count and max_elements; callers with no limit to report pass
            // zeros.
            PyErr_Format(PyExc_ValueError, "the frame holds %llu elements, more than max_elements=%llu",
                         static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(max_elements));
            break;
        default:
            PyErr_Format(PyExc_RuntimeError, "native frame read failed (code %lld)",
                         static_cast<long long>(code));
            break;
    }
    // Null in every case, so a caller that returns an object can return this call's result
    // directly.
    return nullptr;
}

namespace fr = orb_iot::frame;

// Calls progress(elements) from a thread without the interpreter lock, as
// each block is done.  A progress callable that raises does not stop the
// work: its exception is reported as unraisable.
void report_progress(PyObject* progress, std::uint64_t elements) {
    // Waits until the interpreter lock is free, so the thread that started the work must have
    // released it, or a worker would wait here for good. It also gives a thread unknown to Python
    // the state it needs to call in.
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = PyObject_CallFunction(progress, "K", static_cast<unsigned long long>(elements));
    if (result == nullptr) {
        // Reports and clears the exception, so none is left pending when the lock is given back.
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
    // Status values are the C error codes with the sign turned, so negating one gives the code
    // that the caller expects.
    if (planned != fr::Status::Ok) return -static_cast<std::int64_t>(planned);
    // One slot per block, zeroed so that a block never stored has a null pointer, which the
    // cleanup loop can pass to free.
    auto* kept = static_cast<std::span<const std::uint8_t>*>(
        std::calloc(static_cast<std::size_t>(plan.blocks), sizeof(std::span<const std::uint8_t>)));
    if (kept == nullptr) return OUT_OF_MEMORY;
    // Set by any worker and read after all have finished; it is never reset, so the order in which
    // they fail does not matter.
    std::atomic<bool> short_of_memory{false};
    // Sized once from the whole plan, so every task asks for the same amount and a thread's
    // scratch is allocated at most once during this call.
    const std::size_t need = fr::encode_scratch_size(plan.count, plan.effort);
    auto task = [&](std::size_t k) {
        void* scratch = scratch_of(need);
        if (scratch == nullptr) {
            short_of_memory = true;
            return;
        }
        const std::span<const std::uint8_t> block = fr::encode_block(plan, k, {static_cast<std::byte*>(scratch), need});
        // Leaves the slot as an empty span and reports no progress for this block.
        if (block.empty()) return;
        // The copy is needed because the thread's next block reuses the same scratch memory and
        // would overwrite this one.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(block.size()));
        if (copy == nullptr) {
            short_of_memory = true;
            return;
        }
        std::memcpy(copy, block.data(), block.size());
        // Each task writes only the slot of its own block number, so the slots need no lock and
        // blocks may finish in any order.
        kept[k] = {copy, block.size()};
        if (progress != nullptr)
            report_progress(progress, std::min<std::uint64_t>(fr::BLOCK_ELEMENTS, plan.count - k * fr::BLOCK_ELEMENTS));
    };
    // The slots are read only after this returns, when no worker writes to them any more.
    run_tasks(workers, static_cast<std::size_t>(plan.blocks), task);
    // Remains the result if any task ran out of memory; the frame is then not assembled at all.
    std::int64_t length = OUT_OF_MEMORY;
    if (!short_of_memory) {
        // Captures nothing and receives the slots through the context pointer, which is the kept
        // array passed to assemble_frame.
        const fr::BlockSource source = [](void* context, std::uint64_t k) {
            return static_cast<const std::span<const std::uint8_t>*>(context)[k];
        };
        const fr::Encoded e = fr::assemble_frame(plan, source, kept, {out, static_cast<std::size_t>(capacity)});
        length = e.status == fr::Status::Ok ? static_cast<std::int64_t>(e.size) : -static_cast<std::int64_t>(e.status);
    }
    // Runs on success and failure alike, since some blocks may have been copied before another ran
    // out of memory.
    for (std::uint64_t k = 0; k < plan.blocks; ++k) std::free(const_cast<std::uint8_t*>(kept[k].data()));
    std::free(kept);
    return length;
}

PyObject* compress_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(COMPRESS_PARAMETERS)::Bound bound;
    if (!bind_arguments(COMPRESS_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    if (!numpy_ready()) return nullptr;
    // Starts from the library's defaults, so an effort that is not given keeps the default value.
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
    // Both an omitted argument and None end up as null, which means no reports.
    PyObject* progress = bound[PROGRESS] == Py_None ? nullptr : bound[PROGRESS];
    if (progress != nullptr && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    // Written as a negated test so that NaN, which fails every comparison, is refused too. Zero
    // passes and asks for lossless coding.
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
    // The largest size a frame of this shape can take, used to size the output; 0 means that the
    // array does not fit the format. The second test is there because a bytes object cannot be
    // longer than PY_SSIZE_T_MAX.
    const std::uint64_t capacity =
        orb_iot_fit_frame_bound(array.dtype, array.shape, static_cast<std::uint32_t>(array.ndim));
    if (capacity == 0 || capacity > PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_ValueError, "array has too many elements or dimensions for a frame");
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(allocate_buffer(static_cast<std::size_t>(capacity)));
    if (out == nullptr) return PyErr_NoMemory();

    std::int64_t length = 0;
    // A progress callable takes the block-by-block path even with one worker, since the single C
    // call has no way to report. An array that fits in one block always takes the single call, so
    // progress is then never called. Nothing inside may raise a Python exception; the outcome is
    // left in length.
    Py_BEGIN_ALLOW_THREADS
    if ((workers > 1 || progress != nullptr) && array.count > fr::BLOCK_ELEMENTS) {
        length = compress_on_threads(array, options, workers, out, capacity, progress);
    } else {
        // A need of 0 means the encoder uses no scratch, so a null pointer counts as a failure
        // only when the need is above 0.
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
        // Copies just the bytes written; the buffer was sized for the worst case and is freed
        // below on every path.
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
        // The return value is not needed, as the caller gets false. The zeros stand for the
        // element count and limit, since no limit was passed to the check.
        raise_frame_refusal(code, data, length, 0, 0);
        return false;
    }
    return true;
}

// Builds a new tuple of Python integers; an array of no dimensions gives the empty tuple.
PyObject* shape_tuple(const orb_iot_fit_frame_info& info) {
    PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(info.ndim));
    if (shape == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < info.ndim; ++i) {
        PyObject* dim = PyLong_FromUnsignedLongLong(info.shape[i]);
        // PyTuple_SetItem takes over the reference to dim even on failure, so only the tuple is
        // released here, along with the entries already in it.
        if (dim == nullptr || PyTuple_SetItem(shape, static_cast<Py_ssize_t>(i), dim) < 0) {
            Py_DECREF(shape);
            return nullptr;
        }
    }
    return shape;
}

// Validates through read_info, then reads the frame a second time for the lattice counts and
// merges both into one dict. The "N" in the format hands over the reference to shape, so it is not
// released here. The key "packets" appears twice: inside "segments" as a pair of segments and
// elements, and at the top level as the number of packets.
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
// With 3 workers this asks for up to 12 parts, unless MAX_READ_PARTS is lower.
constexpr std::size_t READ_PARTS_PER_THREAD = 4;

// Works in two stages without the lock: read_parts checks the frame and plans the parts, then the
// threads decode them. The lock is taken back in between to raise a refusal or allocate the
// output, whose size is known only from the checked header.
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
    // One worker gets a single part, as there is nobody to share with. The comparison with
    // SIZE_MAX / READ_PARTS_PER_THREAD keeps the multiplication from wrapping for a huge worker
    // count; the cap then applies either way.
    const std::size_t wanted =
        workers == 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                   workers < SIZE_MAX / READ_PARTS_PER_THREAD ? workers * READ_PARTS_PER_THREAD
                                                                              : SIZE_MAX,
                                   fr::MAX_READ_PARTS));
    // The nothrow form gives null instead of throwing, as a C++ exception must not pass into the
    // interpreter's C code.
    auto* parts = new (std::nothrow) fr::ReadPart[wanted];
    if (parts == nullptr) return PyErr_NoMemory();
    fr::FrameInfo info;
    fr::Parts cut;
    // The limit goes into this call, so a frame over max_elements is refused before the output
    // buffer exists.
    Py_BEGIN_ALLOW_THREADS
    cut = fr::read_parts({data, length}, max_elements, READ_PART_VALUES, {parts, wanted}, info);
    Py_END_ALLOW_THREADS
    if (cut.status != fr::Status::Ok) {
        // The parts are freed by hand on each way out, so a new early return has to do the same.
        delete[] parts;
        return raise_frame_refusal(-static_cast<std::int64_t>(cut.status), data, length, info.element_count,
                                   max_elements);
    }
    // Bytes per element, which turns the element count into the buffer size.
    const std::uint64_t width = orb_iot_fit_dtype_size(static_cast<std::uint8_t>(info.dtype));
    // Dividing the limit avoids an overflow in the product: at 8 bytes an element, a count above
    // PY_SSIZE_T_MAX / 8 is refused. It gives null like a failed allocation, so both raise
    // MemoryError.
    void* out = info.element_count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / width
                    ? nullptr
                    : allocate_buffer(static_cast<std::size_t>(info.element_count * width));
    if (out == nullptr) {
        delete[] parts;
        return PyErr_NoMemory();
    }
    // Workers only ever set this to true, so it does not matter which one finds the damage first.
    // The other parts still run to their end.
    std::atomic<bool> malformed{false};
    // Every task gets the start of the same output buffer; its part tells decode_part what to read
    // and where the values go.
    auto task = [&](std::size_t t) {
        if (fr::decode_part({data, length}, parts[t], static_cast<std::uint8_t*>(out)) != fr::Status::Ok)
            malformed = true;
    };
    // The task refers to local variables, so run_tasks must have finished with all of them before
    // the parts are deleted and the output is used.
    Py_BEGIN_ALLOW_THREADS
    run_tasks(workers, static_cast<std::size_t>(cut.count), task);
    Py_END_ALLOW_THREADS
    delete[] parts;
    if (malformed) {
        // Some parts may have been written already, but a partly decoded array is never returned.
        free_buffer(out);
        return raise_frame_refusal(ORB_IOT_FIT_ERR_PACKET, data, length, info.element_count, max_elements);
    }
    // Hands the buffer over to the new array, so it must not be freed here afterwards.
    return adopt_array(out, static_cast<std::uint8_t>(info.dtype), static_cast<int>(info.ndim), info.shape);
}

}  // namespace

// The defaults in the signature text are written out by hand and bind nothing: relative and
// workers get theirs in compress_frame, effort from the library's default options. A change there
// has to be repeated here.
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
// The signature marks workers as keyword only, in step with the counts in DECOMPRESS_PARAMETERS,
// while max_elements has no default and must be given.
PyMethodDef DECOMPRESS_DEF = {
    "decompress_frame",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompress_frame)),
    METH_FASTCALL | METH_KEYWORDS,
    "decompress_frame(data, max_elements, *, workers=1)\n--\n\n"
    "The array a frame holds, with its dtype and shape, written by up to\n"
    "`workers` threads (0: one per core).  A frame of more than max_elements\n"
    "elements is refused before anything is allocated.  Raises ValueError for\n"
    "bytes that are not a valid frame."};

}  // namespace orb_iot::python
