// pack_container and unpack_container of orb_iot._orb_iot_fit: the packet
// containers ('ORBS') that earlier versions wrote, joined and taken apart.
#include "fit_bindings.hpp"

#include <cstdint>
#include <span>

#include "arg_binding.hpp"
#include "container/container.hpp"

namespace orb_iot::python {

namespace {

// Joins a list of packets into one container and splits a container back into its packets, working
// in memory and holding the interpreter lock throughout. Packing gathers a span over each item's
// bytes, asks for the exact total size, then writes straight into a new bytes object of that size.
// Unpacking scans the container twice, first to validate and count, then to record where each
// packet lies, and copies each one out. Statuses of a refused scan become ValueError messages in a
// helper that returns null for its caller to pass on.
constexpr const char* PACK_NAMES[] = {"packets"};
Parameters PACK_PARAMETERS{"pack_container", PACK_NAMES, 1};

constexpr const char* UNPACK_NAMES[] = {"data"};
Parameters UNPACK_PARAMETERS{"unpack_container", UNPACK_NAMES, 1};

// The container of a list of bytes objects, as bytes.
PyObject* pack_container(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(PACK_PARAMETERS)::Bound bound;
    if (!bind_arguments(PACK_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    // A list subclass passes the check below, but a tuple or other sequence is refused.
    PyObject* list = bound[0];
    if (!PyList_Check(list)) {
        raise_type_mismatch("packets", list, "list");
        return nullptr;
    }
    // The list's items are read while nothing else runs: no Python code is
    // called between here and the copy into the result.
    const Py_ssize_t count = PyList_Size(list);
    using Packet = std::span<const std::uint8_t>;
    // Stays null for an empty list, which still goes on to be sized and packed; freeing null at
    // the end does nothing.
    Packet* packets = nullptr;
    if (count > 0) {
        packets = static_cast<Packet*>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(Packet)));
        if (packets == nullptr) return PyErr_NoMemory();
    }
    // Set before the first goto, so that a jump to the cleanup returns null with the exception
    // already raised.
    PyObject* result = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        // The span points into the item's own memory and takes no reference, so the list has to
        // keep its items until the packing is over.
        if (!convert_bytes(PyList_GetItem(list, i), "packets item", data, length)) goto done;
        packets[i] = Packet(data, length);
    }
    {
        // The inner braces end the scope of these constants before the label; without them the
        // goto in the loop above would jump over their initialisation, which C++ forbids.
        const std::span<const Packet> all(packets, static_cast<std::size_t>(count));
        // By the documented layout, packets of 14 and 20 bytes take 8 + (4 + 14) + (4 + 20) = 50
        // bytes. A size of 0 stands for a count or length that does not fit.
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
            // Clearing also nulls the pointer, so the shared exit returns null along with the
            // exception.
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
    // The scan counts packets from 0 and the messages from 1: index 2 of 5 reads as "packet 3 of
    // 5".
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
        // The status needs no second look: the same bytes passed the same scan above, and this
        // call only adds the slices.
        container::scan_container(bytes, std::span<container::Slice>(slices, scan.count));
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(scan.count));
    for (std::uint32_t i = 0; list != nullptr && i < scan.count; ++i) {
        // Offsets count from the container's start: in a 50-byte container of packets of 14 and 20
        // bytes they are 12 and 30. Each packet is copied, so the list does not depend on the
        // container afterwards.
        PyObject* packet = PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(data + slices[i].offset),
            static_cast<Py_ssize_t>(slices[i].length));
        // PyList_SetItem takes over the packet's reference even when it fails, so the packet must
        // not be released here as well.
        if (packet == nullptr || PyList_SetItem(list, static_cast<Py_ssize_t>(i), packet) < 0) {
            // Drops the partly filled list and nulls it, which ends the loop and makes the
            // function return null.
            Py_CLEAR(list);
        }
    }
    PyMem_Free(slices);
    return list;
}

}  // namespace

// CPython keeps a pointer to this record, so it needs static storage. The flags must match the
// four-argument function, since the casts hide any mismatch from the compiler. The text before
// "--" is read as the Python signature.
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

}  // namespace orb_iot::python
