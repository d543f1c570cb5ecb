// The HDF5 filter plugin: each chunk of a dataset stored as one frame.  The
// filter id and the client data are described in orb_iot_h5.h.
//
// Two HDF5 libraries of different versions may load this plugin, even in one
// process: the system's (h5dump, C programs, netCDF) and the copy that h5py
// bundles and loads privately, whose symbols no other library sees.  So the
// plugin links no HDF5 library at all.  The chunk path needs none: the frame
// code is linked in statically and HDF5 frees the buffers we hand it with the
// C library's free(), like every filter's.  The few HDF5 functions the
// dataset-creation callbacks need (the element type, the chunk shape, the
// client data), and the error stack on which any callback reports a failure,
// are looked up at run time in the library that called us: the return
// address of each callback lies inside it, and dladdr() names it.  The types
// and constants come from HDF5's headers, which have kept these structures
// and values the same from 1.10 to 2.0.
#include <dlfcn.h>

#include <H5PLextern.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "orb_iot.hpp"
#include "orb_iot_fit.h"
#include "orb_iot_h5.h"

namespace {

static_assert(ORB_IOT_H5_FILTER >= H5Z_FILTER_RESERVED && ORB_IOT_H5_FILTER < 512,
              "the filter id comes from HDF5's range for testing");
static_assert(ORB_IOT_H5_MAX_RANK == H5S_MAX_RANK);

// ------------------------------------------------------------ the host library

// Where a failure was found, for the host's error stack.
struct Where {
    const char* function;
    unsigned line;
};
#define ORB_IOT_H5_HERE (Where{__func__, static_cast<unsigned>(__LINE__)})

// The HDF5 library that called one of our callbacks, with the functions we
// use from it.  Looked up anew on each call, so that a process with two
// HDF5 libraries gets each one's own functions and nothing is cached.
class Host {
public:
    explicit Host(const void* caller) {
        Dl_info where{};
        if (caller != nullptr && dladdr(caller, &where) != 0 && where.dli_fname != nullptr) {
            // Already loaded: this only takes a reference, dropped below.
            handle_ = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        }
        find(type_class, "H5Tget_class");
        find(type_size, "H5Tget_size");
        find(type_sign, "H5Tget_sign");
        find(type_order, "H5Tget_order");
        find(type_precision, "H5Tget_precision");
        find(get_chunk, "H5Pget_chunk");
        find(get_filter, "H5Pget_filter_by_id2");
        find(modify_filter, "H5Pmodify_filter");
        find(push_, "H5Epush2");
    }
    ~Host() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool complete() const {
        return type_class && type_size && type_sign && type_order && type_precision && get_chunk &&
               get_filter && modify_filter;
    }

    // Puts a message on the host's error stack, under the pipeline's major
    // error and the given minor one (an HDF5 symbol name), so that the
    // caller (h5py's exception, h5dump's report) shows it.  Does nothing in
    // a host without an error stack.
    [[gnu::format(printf, 4, 5)]] void fail(Where where, const char* minor_name, const char* format,
                                            ...) const {
        const auto* error_class = static_cast<const hid_t*>(symbol("H5E_ERR_CLS_g"));
        const auto* major = static_cast<const hid_t*>(symbol("H5E_PLINE_g"));
        const auto* minor = static_cast<const hid_t*>(symbol(minor_name));
        if (push_ == nullptr || error_class == nullptr || major == nullptr || minor == nullptr) return;
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        push_(H5E_DEFAULT, __FILE__, where.function, where.line, *error_class, *major, *minor,
              "orb_iot filter: %s", text);
    }

    decltype(&H5Tget_class) type_class = nullptr;
    decltype(&H5Tget_size) type_size = nullptr;
    decltype(&H5Tget_sign) type_sign = nullptr;
    decltype(&H5Tget_order) type_order = nullptr;
    decltype(&H5Tget_precision) type_precision = nullptr;
    decltype(&H5Pget_chunk) get_chunk = nullptr;
    decltype(&H5Pget_filter_by_id2) get_filter = nullptr;
    decltype(&H5Pmodify_filter) modify_filter = nullptr;

private:
    // In the calling library first; then in the global scope, for an HDF5
    // linked into the program itself.
    void* symbol(const char* name) const {
        void* found = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
        return found != nullptr ? found : dlsym(RTLD_DEFAULT, name);
    }
    template <class F>
    void find(F& function, const char* name) {
        function = reinterpret_cast<F>(symbol(name));
    }

    void* handle_ = nullptr;
    decltype(&H5Epush2) push_ = nullptr;
};

// --------------------------------------------------------------- client data

constexpr const char* dtype_names[] = {"?",     "float64", "float32", "int8",   "int16", "int32",
                                       "int64", "uint8",   "uint16",  "uint32", "uint64"};

const char* dtype_name(unsigned code) {
    return code < std::size(dtype_names) ? dtype_names[code] : dtype_names[0];
}

// The filter's parameters, as cd_values carries them.
struct Params {
    double bound = 0.0;
    std::uint8_t bound_kind = ORB_IOT_FIT_BOUND_ABSOLUTE;
    std::uint8_t effort = ORB_IOT_FIT_FAST;
    std::uint8_t dtype = 0;
    std::uint32_t ndim = 0;
    std::uint64_t dims[ORB_IOT_H5_MAX_RANK] = {};
    std::uint64_t element_count = 0;
};

// The caller's five words.  Returns null, or why they are refused.
const char* read_settings(std::size_t count, const unsigned* cd, Params& p) {
    if (count < ORB_IOT_H5_USER_VALUES || cd == nullptr) return "the client data holds fewer than 5 values";
    if (cd[ORB_IOT_H5_CD_VERSION] != ORB_IOT_H5_VERSION) return "the client data's version (word 0) is not 1";
    if (cd[ORB_IOT_H5_CD_BOUND_KIND] > ORB_IOT_FIT_BOUND_RELATIVE)
        return "the bound kind (word 1) is neither 0 (absolute) nor 1 (relative)";
    if (cd[ORB_IOT_H5_CD_EFFORT] > ORB_IOT_FIT_THOROUGH)
        return "the effort (word 4) is neither 0 (fast) nor 1 (thorough)";
    const std::uint64_t bits = static_cast<std::uint64_t>(cd[ORB_IOT_H5_CD_BOUND_HIGH]) << 32 |
                               cd[ORB_IOT_H5_CD_BOUND_LOW];
    p.bound = std::bit_cast<double>(bits);
    if (!(p.bound >= 0.0 && std::isfinite(p.bound)))
        return "the bound (words 2 and 3) is negative, NaN or infinite";
    p.bound_kind = static_cast<std::uint8_t>(cd[ORB_IOT_H5_CD_BOUND_KIND]);
    p.effort = static_cast<std::uint8_t>(cd[ORB_IOT_H5_CD_EFFORT]);
    return nullptr;
}

// A dataset's full set: the caller's words, the element type and the chunk
// shape.  Returns null, or why it is refused.
const char* read_params(std::size_t count, const unsigned* cd, Params& p) {
    if (const char* why = read_settings(count, cd, p)) return why;
    if (count < ORB_IOT_H5_CD_DIMS) return "the client data lacks the element type and chunk rank";
    const unsigned dtype = cd[ORB_IOT_H5_CD_DTYPE];
    if (dtype > 0xFF || orb_iot_fit_dtype_size(static_cast<std::uint8_t>(dtype)) == 0)
        return "the element type (word 5) is not a dtype code from 1 to 10";
    const unsigned ndim = cd[ORB_IOT_H5_CD_NDIM];
    if (ndim < 1 || ndim > ORB_IOT_H5_MAX_RANK) return "the chunk rank (word 6) is not 1 to 32";
    if (count != ORB_IOT_H5_CD_DIMS + ndim) return "the client data's length does not match the chunk rank";
    p.dtype = static_cast<std::uint8_t>(dtype);
    p.ndim = ndim;
    // A chunk holds less than 4 GiB (HDF5's own limit): this also keeps
    // every product below from overflowing.
    std::uint64_t bytes = orb_iot_fit_dtype_size(p.dtype);
    for (unsigned i = 0; i < ndim; ++i) {
        p.dims[i] = cd[ORB_IOT_H5_CD_DIMS + i];
        bytes *= p.dims[i];
        if (p.dims[i] == 0 || bytes > UINT32_MAX) return "a chunk dimension is 0, or a chunk 4 GiB or more";
    }
    p.element_count = bytes / orb_iot_fit_dtype_size(p.dtype);
    return nullptr;
}

// The frame dtype of an HDF5 element type, or 0 with the reason in why.
unsigned dtype_of(const Host& h, hid_t type, char (&why)[128]) {
    const H5T_class_t type_class = h.type_class(type);
    const std::size_t size = h.type_size(type);
    const bool floating = type_class == H5T_FLOAT, integer = type_class == H5T_INTEGER;
    if (!floating && !integer) {
        std::snprintf(why, sizeof why, "the element type is neither a float nor an integer");
        return 0;
    }
    // Frames hold elements in the host's byte order, the one HDF5 hands
    // the filter for a dataset of a native type.
    const H5T_order_t native = std::endian::native == std::endian::little ? H5T_ORDER_LE : H5T_ORDER_BE;
    if (h.type_order(type) != native) {
        std::snprintf(why, sizeof why, "the element type is not in the host's byte order");
        return 0;
    }
    if (h.type_precision(type) != 8 * size) {
        std::snprintf(why, sizeof why, "the element type does not use all of its %zu bytes", size);
        return 0;
    }
    if (floating) {
        if (size == 8) return ORB_IOT_FIT_FLOAT64;
        if (size == 4) return ORB_IOT_FIT_FLOAT32;
        std::snprintf(why, sizeof why, "a float of %zu bytes (only 4 and 8 are coded)", size);
        return 0;
    }
    const bool is_signed = h.type_sign(type) == H5T_SGN_2;
    switch (size) {
        case 1: return is_signed ? ORB_IOT_FIT_INT8 : ORB_IOT_FIT_UINT8;
        case 2: return is_signed ? ORB_IOT_FIT_INT16 : ORB_IOT_FIT_UINT16;
        case 4: return is_signed ? ORB_IOT_FIT_INT32 : ORB_IOT_FIT_UINT32;
        case 8: return is_signed ? ORB_IOT_FIT_INT64 : ORB_IOT_FIT_UINT64;
        default:
            std::snprintf(why, sizeof why, "an integer of %zu bytes (only 1, 2, 4 and 8 are coded)", size);
            return 0;
    }
}

// ------------------------------------------------------------------ callbacks
//
// A refusal returns a negative value rather than HDF5's "cannot apply" (0),
// because HDF5 then skips an optional filter without a word, and h5py adds
// every filter given by number as optional: the user would get an
// uncompressed dataset instead of an error.

htri_t can_apply(hid_t, hid_t type, hid_t) {
    const Host h(__builtin_return_address(0));
    if (!h.complete()) return -1;
    char why[128];
    if (dtype_of(h, type, why) == 0) {
        h.fail(ORB_IOT_H5_HERE, "H5E_CANAPPLY_g", "%s", why);
        return -1;
    }
    return 1;
}

// Appends the element type and chunk shape to the caller's client data.
herr_t set_local(hid_t dcpl, hid_t type, hid_t) {
    const Host h(__builtin_return_address(0));
    if (!h.complete()) return -1;
    unsigned flags = 0;
    unsigned cd[ORB_IOT_H5_MAX_VALUES] = {};
    std::size_t count = ORB_IOT_H5_MAX_VALUES;  // in: room; out: the values the filter has
    if (h.get_filter(dcpl, ORB_IOT_H5_FILTER, &flags, &count, cd, 0, nullptr, nullptr) < 0) {
        h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "cannot read the filter's client data");
        return -1;
    }
    Params p;
    const char* why = count > ORB_IOT_H5_MAX_VALUES ? "the client data holds more than 39 values"
                      : count == ORB_IOT_H5_USER_VALUES ? read_settings(count, cd, p)
                                                        : read_params(count, cd, p);
    if (why != nullptr) {
        h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "%s (give 5 values: version 1, bound kind, bound low and "
               "high words, effort)", why);
        return -1;
    }
    char type_why[128];
    const unsigned dtype = dtype_of(h, type, type_why);
    if (dtype == 0) {
        h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "%s", type_why);
        return -1;
    }
    hsize_t dims[ORB_IOT_H5_MAX_RANK] = {};
    const int ndim = h.get_chunk(dcpl, ORB_IOT_H5_MAX_RANK, dims);
    if (ndim < 1 || ndim > static_cast<int>(ORB_IOT_H5_MAX_RANK)) {
        h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "the dataset is not chunked");
        return -1;
    }
    cd[ORB_IOT_H5_CD_DTYPE] = dtype;
    cd[ORB_IOT_H5_CD_NDIM] = static_cast<unsigned>(ndim);
    for (int i = 0; i < ndim; ++i) {
        if (dims[i] > UINT32_MAX) {
            h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "a chunk dimension of 2^32 or more");
            return -1;
        }
        cd[ORB_IOT_H5_CD_DIMS + i] = static_cast<unsigned>(dims[i]);
    }
    if (h.modify_filter(dcpl, ORB_IOT_H5_FILTER, flags, ORB_IOT_H5_CD_DIMS + static_cast<unsigned>(ndim), cd) < 0) {
        h.fail(ORB_IOT_H5_HERE, "H5E_SETLOCAL_g", "cannot store the filter's client data");
        return -1;
    }
    return 0;
}

// Replaces HDF5's buffer with ours: HDF5 frees it with free() once done.
std::size_t hand_over(void* out, std::size_t capacity, std::size_t used, std::size_t* buf_size, void** buf) {
    std::free(*buf);
    *buf = out;
    *buf_size = capacity;
    return used;
}

std::size_t compress_chunk(const Params& p, std::size_t nbytes, std::size_t* buf_size, void** buf,
                           const void* caller) {
    // HDF5 hands the filter whole chunks, edge chunks padded with the fill value.
    if (nbytes != p.element_count * orb_iot_fit_dtype_size(p.dtype)) {
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "a chunk of %zu bytes where the dataset's chunks "
                          "hold %llu %s elements", nbytes, static_cast<unsigned long long>(p.element_count),
                          dtype_name(p.dtype));
        return 0;
    }
    const std::uint64_t capacity = orb_iot_fit_frame_bound(p.dtype, p.dims, p.ndim);
    const std::size_t scratch_size = orb_iot_fit_frame_scratch_size(p.element_count, p.effort);
    void* out = std::malloc(capacity);
    void* scratch = scratch_size > 0 ? std::malloc(scratch_size) : nullptr;
    std::int64_t written = ORB_IOT_ERR_CAPACITY;
    if (out != nullptr && (scratch != nullptr || scratch_size == 0)) {
        orb_iot_fit_frame_options options = orb_iot_fit_frame_default_options();
        options.max_error = p.bound;
        options.bound_kind = p.bound_kind;
        options.effort = p.effort;
        options.scratch = scratch;
        options.scratch_size = scratch_size;
        written = orb_iot_fit_frame_compress(*buf, p.dtype, p.dims, p.ndim, &options,
                                             static_cast<std::uint8_t*>(out), capacity);
    }
    std::free(scratch);
    if (written < 0) {
        std::free(out);
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "cannot compress a chunk: %s",
                          out == nullptr ? "out of memory"
                                         : orb_iot::cpp::Error{static_cast<int>(written)}.message());
        return 0;
    }
    return hand_over(out, capacity, static_cast<std::size_t>(written), buf_size, buf);
}

std::size_t decompress_chunk(const Params& p, std::size_t nbytes, std::size_t* buf_size, void** buf,
                             const void* caller) {
    const auto* frame = static_cast<const std::uint8_t*>(*buf);
    orb_iot_fit_frame_info info;
    const std::int32_t status = orb_iot_fit_frame_inspect(frame, nbytes, &info);
    if (status < 0) {
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "a chunk is not a readable frame: %s",
                          orb_iot::cpp::Error{status}.message());
        return 0;
    }
    // HDF5 takes the output for a whole chunk of the dataset's type: a frame
    // of anything else, however well-formed, is a corrupt chunk.
    if (info.dtype != p.dtype || info.element_count != p.element_count) {
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "a chunk's frame holds %llu %s elements where the "
                          "dataset's chunks hold %llu %s elements",
                          static_cast<unsigned long long>(info.element_count), dtype_name(info.dtype),
                          static_cast<unsigned long long>(p.element_count), dtype_name(p.dtype));
        return 0;
    }
    // Chunks are written in the dataset's chunk shape; a frame of another is
    // not one of its chunks, even with as many elements.
    bool same_shape = info.ndim == p.ndim;
    for (std::uint32_t i = 0; same_shape && i < p.ndim; ++i) same_shape = info.shape[i] == p.dims[i];
    if (!same_shape) {
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "a chunk's frame has %u dimensions or another "
                          "shape than the dataset's chunks (%u dimensions)", static_cast<unsigned>(info.ndim),
                          static_cast<unsigned>(p.ndim));
        return 0;
    }
    const std::size_t size = p.element_count * orb_iot_fit_dtype_size(p.dtype);
    void* out = std::malloc(size);
    const std::int64_t read = out != nullptr
        ? orb_iot_fit_frame_decompress(frame, nbytes, out, size, p.element_count)
        : ORB_IOT_ERR_CAPACITY;
    if (read < 0) {
        std::free(out);
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "cannot read a chunk: %s",
                          out == nullptr ? "out of memory" : orb_iot::cpp::Error{static_cast<int>(read)}.message());
        return 0;
    }
    return hand_over(out, size, size, buf_size, buf);
}

// The chunk path: no HDF5 function but, on a failure, the one that reports it.
std::size_t filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
    const void* caller = __builtin_return_address(0);
    Params p;
    if (const char* why = read_params(cd_nelmts, cd_values, p)) {
        Host(caller).fail(ORB_IOT_H5_HERE, "H5E_CANTFILTER_g", "%s", why);
        return 0;
    }
    return (flags & H5Z_FLAG_REVERSE) != 0 ? decompress_chunk(p, nbytes, buf_size, buf, caller)
                                           : compress_chunk(p, nbytes, buf_size, buf, caller);
}

const H5Z_class2_t filter_class = {
    H5Z_CLASS_T_VERS, ORB_IOT_H5_FILTER, 1, 1, "orb_iot", can_apply, set_local, filter,
};

}  // namespace

extern "C" {

H5PLUGIN_DLL H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
H5PLUGIN_DLL const void* H5PLget_plugin_info(void) { return &filter_class; }

}
