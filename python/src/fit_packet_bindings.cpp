// check_packet and decode_packets of orb_iot._orb_iot_fit: a packet's
// sample count and runs without decoding, and many packets decoded into one
// array without the interpreter lock, on `workers` threads.
#include "fit_bindings.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "arg_binding.hpp"
#include "bitpack/payload_unpack.hpp"
#include "codec/packet_header.hpp"
#include "codec/reconstruct.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "workers.hpp"

namespace orb_iot::python {

namespace {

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

}  // namespace

PyMethodDef CHECK_DEF = {
    "check_packet",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(check_packet)),
    METH_FASTCALL | METH_KEYWORDS,
    "check_packet(packet)\n--\n\n"
    "The sample count a packet's header gives and the sum of its payload's runs,\n"
    "without decoding, as (sample_count, run_sum).  A packet whose runs cover its\n"
    "samples has run_sum == max(sample_count - 1, 0).  Raises ValueError for a\n"
    "packet the decoder refuses (length, magic, version, checksum, flags, payload)."};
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

}  // namespace orb_iot::python
