// The header-only C++ layer as a user meets it: vectors and spans in and
// out, failures as values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orb_iot.hpp"

namespace {

namespace oc = orb_iot::cpp;

// Follows one array through compress, frame_info and decompress, with a NaN placed in it to show
// that such values are kept apart from the error bound.
TEST(CppLayer, CompressAndDecompressKeepDtypeShapeAndBound) {
    std::vector<float> x(3 * 400);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 20.0f + 5.0f * std::sin(0.02f * static_cast<float>(i));
    x[17] = std::numeric_limits<float>::quiet_NaN();
    const std::uint64_t shape[] = {3, 400};
    const auto frame = oc::compress<float>(x, shape, oc::Bound::relative(0.01));
    ASSERT_TRUE(frame) << frame.error().message();
    // The frame must take less than a quarter of the raw size: under 1200 bytes for 1200 floats.
    EXPECT_LT(frame->size() * 4, x.size() * sizeof(float));

    const auto info = oc::frame_info(*frame);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dtype, oc::dtype_of<float>);
    EXPECT_EQ(std::vector<std::uint64_t>(info->dims().begin(), info->dims().end()), (std::vector<std::uint64_t>{3, 400}));
    EXPECT_EQ(info->nonfinite_count, 1u);

    const auto y = oc::decompress<float>(*frame);
    ASSERT_TRUE(y);
    ASSERT_EQ(y->size(), x.size());
    // The relative bound was turned into an absolute one by the encoder, so the limit is read back
    // from the frame. The subtraction is done in double to add no float rounding of its own.
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == 17) EXPECT_TRUE(std::isnan((*y)[i]));
        else EXPECT_LE(std::fabs(static_cast<double>((*y)[i]) - static_cast<double>(x[i])), info->max_error) << i;
    }
}

TEST(CppLayer, IntegersLosslessAndIntoACallersSpan) {
    // Holds both ends of the 16-bit range, so the differences between neighbours do not all fit in
    // 16 bits.
    const std::vector<std::int16_t> x = {-32768, -1, 0, 1, 32767, 1000, 1001, 1002};
    const auto frame = oc::compress<std::int16_t>(x, oc::Bound::lossless());
    ASSERT_TRUE(frame);
    std::vector<std::int16_t> y(x.size());
    const auto n = oc::decompress_into<std::int16_t>(*frame, y);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, x.size());
    EXPECT_EQ(y, x);
    // One element short: the call is refused and does not report a partial result.
    std::vector<std::int16_t> small(x.size() - 1);
    EXPECT_EQ(oc::decompress_into<std::int16_t>(*frame, small).error().code, ORB_IOT_FIT_ERR_TOO_LARGE);
}

TEST(CppLayer, FailuresAreValues) {
    const std::vector<double> x = {1.0, 2.0, 3.0};
    const auto frame = oc::compress<double>(x, oc::Bound::absolute(0.1));
    ASSERT_TRUE(frame);
    // The frame holds doubles, and asking for float is an error, not a conversion.
    EXPECT_EQ(oc::decompress<float>(*frame).error().code, oc::Error::DTYPE_MISMATCH);
    // The 2 is the most elements the caller accepts, and the frame holds three.
    EXPECT_EQ(oc::decompress<double>(*frame, 2).error().code, ORB_IOT_FIT_ERR_TOO_LARGE);
    const std::vector<std::uint8_t> junk = {'O', 'R', 'B', 'F', 9, 1, 0, 0, 0, 0, 0, 0};
    const auto bad = oc::decompress<double>(junk);
    EXPECT_EQ(bad.error().code, ORB_IOT_FIT_ERR_VERSION);
    // Reading the value of a failed result throws, so callers who want no exceptions test the
    // result or read its error first.
    EXPECT_THROW((void)bad.value(), oc::BadResultAccess);
    // The shape must multiply out to the number of values: 4 is not 3.
    const std::uint64_t wrong_shape[] = {4};
    EXPECT_EQ(oc::compress<double>(x, wrong_shape, oc::Bound::lossless()).error().code, ORB_IOT_ERR_INVALID);
    EXPECT_EQ(oc::compress<double>(x, oc::Bound::absolute(-1.0)).error().code, ORB_IOT_FIT_ERR_BOUND);
}

TEST(CppLayer, PacketsRoundTrip) {
    std::vector<double> x(300);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 15.0 + 0.01 * static_cast<double>(i);
    const auto packet = oc::encode_packet(x, orb_iot_preset_temperature());
    ASSERT_TRUE(packet);
    const auto y = oc::decode_packet(*packet);
    ASSERT_TRUE(y);
    // Only the count is compared, because the preset may change small differences.
    EXPECT_EQ(y->size(), x.size());
    std::vector<std::uint8_t> broken = *packet;
    // Byte 5 is the high byte of the sample count, so the flip turns 300 into 44, and the decoder
    // must refuse the packet instead of returning 44 samples.
    broken[5] ^= 1;
    EXPECT_EQ(oc::decode_packet(broken).error().code, ORB_IOT_ERR_INVALID);
    EXPECT_EQ(oc::encode_packet({}, orb_iot_preset_temperature()).error().code, ORB_IOT_ERR_INVALID);
}

}  // namespace
