// The HDF5 filter plugin as a C program meets it: the system's libhdf5
// loads liborb_iot_h5.so from HDF5_PLUGIN_PATH (set by CTest).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orb_iot_fit.h"
#include "orb_iot_h5.h"

namespace {

// The caller's part of the filter's client data, ORB_IOT_H5_USER_VALUES words packed by the
// library itself, so the tests need not know how a double bound is spread over unsigned words.
std::vector<unsigned> client_data(double bound, unsigned kind, unsigned effort) {
    std::vector<unsigned> cd(ORB_IOT_H5_USER_VALUES);
    orb_iot_h5_client_data(bound, kind, effort, cd.data());
    return cd;
}

// Every message on the current error stack, joined.
std::string error_stack() {
    std::string text;
    // The walk reads the stack without clearing it, so a test can call this twice in one
    // expectation. The lambda captures nothing because HDF5 takes a plain C function pointer; the
    // string reaches it through the void pointer instead.
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
            *static_cast<std::string*>(out) += std::string(e->desc ? e->desc : "") + "\n";
            // Zero tells HDF5 to go on to the next message; another value would end the walk
            // early.
            return 0;
        },
        &text);
    return text;
}

// Gives each test a fresh HDF5 file with HDF5's own error printing turned off. Tests make datasets
// through create(), which leaves the error stack of a failed creation in place for error_stack()
// to read, and check with recorded() what the file kept. They close their datasets themselves,
// before TearDown closes and deletes the file.
class Hdf5Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are checked, not printed
        // The test's name is part of the path, so tests run side by side do not truncate each
        // other's file.
        path_ = ::testing::TempDir() + "orb_iot_h5_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".h5";
        file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(file_, 0);
    }
    void TearDown() override {
        H5Fclose(file_);
        std::remove(path_.c_str());
    }

    // A chunked dataset of this type with the filter, or a negative id.
    hid_t create(const char* name, hid_t type, const std::vector<hsize_t>& dims,
                 const std::vector<hsize_t>& chunk, const std::vector<unsigned>& cd) {
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
        // Mandatory, so that a filter that refuses makes the HDF5 call fail. With an optional
        // filter HDF5 could store the chunk unfiltered, and the refusals would go unseen.
        H5Pset_filter(dcpl, ORB_IOT_H5_FILTER, H5Z_FLAG_MANDATORY, cd.size(), cd.data());
        const hid_t dataset = H5Dcreate2(file_, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        // Taking the stack also empties the current one. Without this the two closes below, being
        // API calls, would wipe the messages of a failed H5Dcreate2 before the caller could read
        // them.
        const hid_t errors = H5Eget_current_stack();  // kept past the calls that clear it
        H5Pclose(dcpl);
        H5Sclose(space);
        // Puts the messages back and releases the copy's id, so it needs no close of its own.
        H5Eset_current_stack(errors);
        return dataset;
    }

    // The client data the file records for a dataset.
    static std::vector<unsigned> recorded(hid_t dataset) {
        const hid_t dcpl = H5Dget_create_plist(dataset);
        std::vector<unsigned> cd(ORB_IOT_H5_MAX_VALUES);
        // Goes in as the room in cd and comes back as the number of words stored, to which cd is
        // then cut.
        size_t count = cd.size();
        unsigned flags = 0;
        EXPECT_GE(H5Pget_filter_by_id2(dcpl, ORB_IOT_H5_FILTER, &flags, &count, cd.data(), 0, nullptr,
                                       nullptr), 0);
        H5Pclose(dcpl);
        cd.resize(count);
        return cd;
    }

    std::string path_;
    hid_t file_ = -1;
};

// A smooth series with a little noise, as sensors give.
std::vector<double> signal(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The sine repeats about every 628 samples and the last term is a sawtooth from 0 to
        // 0.006, so values stay between 15 and 25.006. Nothing is random: every run sees the same
        // data.
        v[i] = 20.0 + 5.0 * std::sin(0.01 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 7);
    }
    return v;
}

TEST_F(Hdf5Plugin, WritesAndReadsWithinTheBound) {
    struct Case {
        const char* name;
        hid_t type;
        unsigned dtype;
        std::vector<hsize_t> dims, chunk;  // edge chunks included
        double bound;
        unsigned kind, effort;
        double tolerance;  // on the values as read
    };
    // Shapes that do not divide evenly give the partial chunks: 100 by 30 in chunks of 16 by 8
    // leaves 4 rows and 6 columns over, and 5000 in chunks of 4096 leaves 904.
    const Case cases[] = {
        {"f64_absolute", H5T_NATIVE_DOUBLE, ORB_IOT_FIT_FLOAT64, {100, 30}, {16, 8}, 1e-3, 0, 0, 1e-3},
        {"f64_thorough", H5T_NATIVE_DOUBLE, ORB_IOT_FIT_FLOAT64, {5000}, {4096}, 1e-2, 0, 1, 1e-2},
        // 1 % of each chunk's range, at most 10.006 here.
        {"f32_relative", H5T_NATIVE_FLOAT, ORB_IOT_FIT_FLOAT32, {3000}, {1000}, 0.01, 1, 0, 0.10006},
        {"i16_lossless", H5T_NATIVE_SHORT, ORB_IOT_FIT_INT16, {40, 50}, {20, 20}, 0.0, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t count = 1;
        for (hsize_t d : c.dims) count *= d;
        const std::vector<double> data = signal(count);
        const hid_t dataset = create(c.name, c.type, c.dims, c.chunk, client_data(c.bound, c.kind, c.effort));
        ASSERT_GE(dataset, 0) << error_stack();
        // Written from doubles: HDF5 converts to the dataset's type first.
        ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
        std::vector<double> stored(count);  // the values as the dataset's type holds them
        for (std::size_t i = 0; i < count; ++i) {
            stored[i] = c.dtype == ORB_IOT_FIT_FLOAT32 ? static_cast<double>(static_cast<float>(data[i]))
                        : c.dtype == ORB_IOT_FIT_INT16 ? std::trunc(data[i])  // HDF5 truncates
                                                       : data[i];
        }

        // The file records the caller's words, the element type and the chunk shape.
        std::vector<unsigned> expected = client_data(c.bound, c.kind, c.effort);
        // For the first case the words after the caller's are the float64 code, 2, 16, 8: the
        // chunk's shape, not the dataset's 100 by 30.
        expected.push_back(c.dtype);
        expected.push_back(static_cast<unsigned>(c.chunk.size()));
        for (hsize_t d : c.chunk) expected.push_back(static_cast<unsigned>(d));
        EXPECT_EQ(recorded(dataset), expected);

        // Each chunk is a frame, written through the filter.
        const std::vector<hsize_t> origin(c.dims.size(), 0);
        hsize_t chunk_bytes = 0;
        ASSERT_GE(H5Dget_chunk_storage_size(dataset, origin.data(), &chunk_bytes), 0);
        std::vector<std::uint8_t> chunk(chunk_bytes);
        // Starts at 1 so that the 0 expected below must come from HDF5. A set bit means the filter
        // at that place in the pipeline was skipped for this chunk; 0 means it ran.
        uint32_t mask = 1;
        // Reads the stored bytes as they are, past the filter pipeline, so they can be inspected
        // as a frame.
        ASSERT_GE(H5Dread_chunk(dataset, H5P_DEFAULT, origin.data(), &mask, chunk.data()), 0);
        EXPECT_EQ(mask, 0u);
        orb_iot_fit_frame_info info;
        ASSERT_EQ(orb_iot_fit_frame_inspect(chunk.data(), chunk.size(), &info), 0);
        EXPECT_EQ(info.dtype, c.dtype);
        EXPECT_EQ(info.ndim, c.chunk.size());
        H5Dclose(dataset);

        // Reopened after the close above, since an open dataset may answer from its chunk cache.
        // This way the read has to decode the stored frames.
        const hid_t again = H5Dopen2(file_, c.name, H5P_DEFAULT);
        std::vector<double> back(count, NAN);
        ASSERT_GE(H5Dread(again, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), 0)
            << error_stack();
        double worst = 0.0;
        for (std::size_t i = 0; i < count; ++i) worst = std::fmax(worst, std::fabs(back[i] - stored[i]));
        EXPECT_LE(worst, c.tolerance);
        if (c.bound > 0.0) {
            // The total over the dataset's chunks, against the raw size: 3000 doubles, or 24000
            // bytes, in the first case. The lossless case is held to no size.
            hsize_t size = H5Dget_storage_size(again);
            EXPECT_LT(size, count * H5Tget_size(c.type));
        }
        H5Dclose(again);
    }
}

// A full set copied from another dataset (h5repack, h5py's copy) is taken,
// its type and chunk words replaced by the new dataset's.
TEST_F(Hdf5Plugin, TakesAnotherDatasetsClientData) {
    const hid_t first = create("first", H5T_NATIVE_DOUBLE, {64, 64}, {8, 16}, client_data(0.5, 1, 1));
    ASSERT_GE(first, 0) << error_stack();
    const std::vector<unsigned> full = recorded(first);
    // Five words from the caller, then the element type, the rank 2 and the chunk's 8 and 16.
    ASSERT_EQ(full.size(), 9u);
    // The nine words passed here describe float64 chunks of 8 by 16, while the new dataset holds
    // float32 in chunks of 100. Only the first five may survive, which makes eight words in the
    // new record.
    const hid_t second = create("second", H5T_NATIVE_FLOAT, {1000}, {100}, full);
    ASSERT_GE(second, 0) << error_stack();
    std::vector<unsigned> expected(full.begin(), full.begin() + ORB_IOT_H5_USER_VALUES);
    expected.insert(expected.end(), {ORB_IOT_FIT_FLOAT32, 1, 100});
    EXPECT_EQ(recorded(second), expected);
    H5Dclose(first);
    H5Dclose(second);
}

// Each refusal has to come when the dataset is created, before any data is written, and has to
// carry the filter's own message.
TEST_F(Hdf5Plugin, RefusesMalformedClientDataAndTypes) {
    const std::vector<unsigned> good = client_data(0.1, 0, 0);
    // Changes one word in a copy, so each case differs from valid data in a single place and good
    // stays intact for the type checks below.
    auto with = [&](std::size_t index, unsigned value) {
        std::vector<unsigned> cd = good;
        cd[index] = value;
        return cd;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<unsigned> cd;
    };
    // A list is either the five caller's words or a full set of five, type, rank and one word per
    // chunk dimension. Six values stop before the rank; the wrong length claims rank 2, which
    // needs nine words, but gives eight.
    const Case cases[] = {
        {"no values", {}},
        {"four values", {1, 0, 0, 0}},
        {"six values", {1, 0, 0, 0, 0, 1}},
        {"a full set of the wrong length", {1, 0, 0, 0, 0, 1, 2, 8}},
        {"a full set with an unknown dtype", {1, 0, 0, 0, 0, 11, 1, 8}},
        {"version 2", with(ORB_IOT_H5_CD_VERSION, 2)},
        {"bound kind 2", with(ORB_IOT_H5_CD_BOUND_KIND, 2)},
        {"effort 2", with(ORB_IOT_H5_CD_EFFORT, 2)},
        {"a negative bound", client_data(-1.0, 0, 0)},
        {"a NaN bound", client_data(nan, 0, 0)},
        {"an infinite bound", client_data(inf, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const hid_t dataset = create(c.name, H5T_NATIVE_DOUBLE, {100}, {10}, c.cd);
        EXPECT_LT(dataset, 0);
        // The prefix shows that the filter itself refused; a creation that failed for another
        // reason would not pass.
        EXPECT_NE(error_stack().find("orb_iot filter:"), std::string::npos) << error_stack();
        if (dataset >= 0) H5Dclose(dataset);
    }

    // HDF5's predefined types cannot be changed, so the string and 12-bit types start as copies,
    // which must be closed.
    const hid_t string_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(string_type, 8);
    const hid_t twelve_bits = H5Tcopy(H5T_NATIVE_SHORT);
    // Lowering the precision leaves the element two bytes wide, so its size alone does not tell it
    // from an ordinary short.
    H5Tset_precision(twelve_bits, 12);
    const struct {
        const char* name;
        hid_t type;
    } types[] = {{"string", string_type}, {"big-endian double", H5T_IEEE_F64BE}, {"12-bit integer", twelve_bits}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        const hid_t dataset = create(t.name, t.type, {100}, {10}, good);
        EXPECT_LT(dataset, 0);
        EXPECT_NE(error_stack().find("orb_iot filter:"), std::string::npos) << error_stack();
        if (dataset >= 0) H5Dclose(dataset);
    }
    H5Tclose(string_type);
    H5Tclose(twelve_bits);
}

// A chunk replaced behind the filter's back (a damaged file) fails the read
// with an HDF5 error naming the fault, and nothing else.
TEST_F(Hdf5Plugin, RefusesCorruptChunks) {
    const std::vector<double> data = signal(1000);
    // Four chunks of 250 values; the cases below replace only the first, at offset 0.
    const hid_t dataset = create("x", H5T_NATIVE_DOUBLE, {1000}, {250}, client_data(1e-3, 0, 0));
    ASSERT_GE(dataset, 0) << error_stack();
    ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
    const hsize_t origin[1] = {0};
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(dataset, origin, &size), 0);
    std::vector<std::uint8_t> frame(size);
    uint32_t mask = 0;
    ASSERT_GE(H5Dread_chunk(dataset, H5P_DEFAULT, origin, &mask, frame.data()), 0);

    // Well-formed frames that are not this dataset's chunks.
    auto frame_of = [](const void* values, std::uint8_t dtype, std::vector<std::uint64_t> shape) {
        const auto ndim = static_cast<std::uint32_t>(shape.size());
        std::uint64_t count = 1;
        for (const std::uint64_t d : shape) count *= d;
        std::vector<std::uint8_t> out(orb_iot_fit_frame_bound(dtype, shape.data(), ndim));
        std::vector<std::uint8_t> scratch(orb_iot_fit_frame_scratch_size(count, ORB_IOT_FIT_FAST));
        // The options hold a bare pointer to scratch, which therefore has to live until the
        // compress call returns.
        orb_iot_fit_frame_options options = orb_iot_fit_frame_default_options();
        options.scratch = scratch.data();
        options.scratch_size = scratch.size();
        const std::int64_t n = orb_iot_fit_frame_compress(values, dtype, shape.data(), ndim, &options, out.data(), out.size());
        EXPECT_GT(n, 0);
        // A negative result is an error code; cast to size_t it would ask for an enormous vector,
        // so a failure gives an empty one.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    };
    const std::vector<float> floats(250, 1.5f);

    std::vector<std::uint8_t> flipped = frame;
    flipped[frame.size() / 2] ^= 0x10;
    // The last three decode well by themselves and each differs from the expected chunk in one
    // respect: type, count, or shape. The 10 by 25 frame holds the very same 250 values as the
    // original chunk.
    const struct {
        const char* name;
        std::vector<std::uint8_t> chunk;
    } cases[] = {
        {"a flipped bit", flipped},
        {"cut short", {frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)}},
        {"not a frame", {'h', 'e', 'l', 'l', 'o'}},
        {"float32 elements", frame_of(floats.data(), ORB_IOT_FIT_FLOAT32, {250})},
        {"100 elements", frame_of(data.data(), ORB_IOT_FIT_FLOAT64, {100})},
        {"250 elements in another shape", frame_of(data.data(), ORB_IOT_FIT_FLOAT64, {10, 25})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stores the bytes without running the filter. The mask of 0 declares them filtered, so
        // the next read passes them to the decoder.
        ASSERT_GE(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin, c.chunk.size(), c.chunk.data()), 0)
            << error_stack();
        std::vector<double> back(1000);
        // The read covers all four chunks, and the one bad chunk must fail the whole call.
        EXPECT_LT(H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), 0);
        EXPECT_NE(error_stack().find("orb_iot filter:"), std::string::npos) << error_stack();
    }
    H5Dclose(dataset);
}

}  // namespace
