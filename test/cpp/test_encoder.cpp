// Encoder tests: splitting CSV text, missing values, type inference, precision
// limiting and the binary-feature table with its row bit sets and decoding.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libfccp/csv.h>

#include "budget.hpp"
#include "configuration.hpp"
#include "encoder.hpp"
#include "support/data_builders.hpp"

using tovik_test::encode_text;
using tovik_test::SettingsGuard;

namespace {

// A text with one feature column x holding the given fields, an alternating event and distinct times.
std::string feature_column_text(const std::vector<std::string>& fields) {
    std::string text = "x,event,time\n";
    for (std::size_t row = 0; row < fields.size(); ++row) {
        // Event alternates 0, 1, 0, … and time counts 1, 2, 3, …, so every time is distinct. For
        // the fields {"1", "2", "3"} the columns after x add one event entry and three time
        // targets, which gives the 7 entries that DecodeRejectsIndexBeyondTable relies on.
        text += fields[row] + "," + std::to_string(row % 2) + "," + std::to_string(row + 1) + "\n";
    }
    return text;
}

// The fields of one row of a split text.
std::vector<std::string> fields_of(const Encoder::Table& rows, std::size_t row) {
    // Builds a vector of strings so a whole row can be compared with EXPECT_EQ against a braced
    // list.
    std::vector<std::string> fields;
    for (unsigned int column = 0; column < rows.columns(); ++column) { fields.emplace_back(rows.field(row, column)); }
    return fields;
}

// The reference texts of the first `count` entries of the table.
std::vector<std::string> references(const Encoder& encoder, std::size_t count) {
    std::vector<std::string> texts;
    // Index 2 of an entry's test is its reference text. Index 0 is the column type and index 1 the
    // relation, as BinaryColumnTestsTheLaterValue shows with {"Binary", "==", "yes"}.
    for (std::size_t j = 0; j < count; ++j) { texts.push_back(encoder.encodings[j].test[2]); }
    return texts;
}

// One column to infer: fields fill column x, and type, cardinality and optional are the expected
// type, count of distinct present values and whether any field is missing.
struct TypeCase {
    std::string name;
    std::vector<std::string> fields;
    std::string type;
    unsigned int cardinality;
    bool optional;
};

class EncoderTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(EncoderTypes, InfersColumnType) {
    const TypeCase& tested = GetParam();
    const Encoder encoder = encode_text(feature_column_text(tested.fields));
    // Column 0 is x; the event and time columns added by feature_column_text come after it.
    EXPECT_EQ(encoder.types[0], tested.type);
    EXPECT_EQ(encoder.cardinalities[0], tested.cardinality);
    EXPECT_EQ(encoder.optionality[0], tested.optional);
}

// A number column with two present values and a missing one stays Integral, and a word column
// becomes Categorical, not Binary. One present value, or none, makes the column Redundant. Only
// the exact texts NULL, null, Null, NA, na, NaN and the empty field count as missing, so nan, N/A
// and Na are three values. The 64-bit bounds stay Integral, while one past the largest falls back
// to Rational.
INSTANTIATE_TEST_SUITE_P(
    Columns, EncoderTypes,
    testing::Values(TypeCase{"integral", {"1", "2", "3"}, "Integral", 3, false},
                    TypeCase{"signed_integral", {"-1", "+2", "3"}, "Integral", 3, false},
                    TypeCase{"rational", {"1", "2.5", "3"}, "Rational", 3, false},
                    TypeCase{"categorical_word", {"1", "2", "x"}, "Categorical", 3, false},
                    TypeCase{"exponent_is_categorical", {"1", "1e5", "2"}, "Categorical", 3, false},
                    TypeCase{"leading_space_is_categorical", {"1", " 1", "2"}, "Categorical", 3, false},
                    TypeCase{"binary_numbers", {"1", "2", "1"}, "Binary", 2, false},
                    TypeCase{"binary_words", {"no", "yes", "no"}, "Binary", 2, false},
                    TypeCase{"two_numbers_with_missing", {"1", "2", "NA"}, "Integral", 2, true},
                    TypeCase{"two_words_with_missing", {"no", "yes", ""}, "Categorical", 2, true},
                    TypeCase{"one_value_with_missing_is_redundant", {"5", "5", "null"}, "Redundant", 1, true},
                    TypeCase{"all_missing_is_redundant", {"NA", "NaN", ""}, "Redundant", 0, true},
                    TypeCase{"every_missing_text", {"NULL", "null", "Null", "NA", "na", "NaN", "", "3", "4", "5"},
                             "Integral", 3, true},
                    TypeCase{"lookalikes_are_values", {"nan", "N/A", "Na"}, "Categorical", 3, false},
                    TypeCase{"integers_of_64_bits", {"-9223372036854775808", "9223372036854775807", "0"},
                             "Integral", 3, false},
                    TypeCase{"integer_beyond_64_bits_is_rational", {"1", "9223372036854775808", "2"}, "Rational",
                             3, false}),
    [](const testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

// The last column is the time target. Although its fields 3, 5 and 8 are integers, it is
// Categorical with one value per distinct time, and numerical_targets keeps the times as floats in
// row order.
TEST(Encoder, TimeColumnIsCategoricalEvenWhenIntegral) {
    const Encoder encoder = encode_text("x,event,time\n1,0,3\n2,1,5\n3,1,8\n");
    EXPECT_EQ(encoder.types[2], "Categorical");
    EXPECT_EQ(encoder.cardinalities[2], 3u);
    EXPECT_EQ(encoder.numerical_targets, (std::vector<float>{3.0f, 5.0f, 8.0f}));
}

TEST(Encoder, TrailingCommaGivesEmptyLastField) {
    Encoder encoder;
    Encoder::Table rows;
    std::istringstream input("a,b,c\n1,2,\n,,\n");
    // tokenize only splits the text. It fills rows, takes column_count from the header and takes
    // sample_count from the data lines, without inferring any type.
    encoder.tokenize(input, rows);
    // The final newline ends the last row instead of starting an empty one, so two data lines give
    // two samples, and ",," gives three empty fields.
    EXPECT_EQ(encoder.column_count, 3u);
    EXPECT_EQ(encoder.sample_count, 2u);
    EXPECT_EQ(fields_of(rows, 0), (std::vector<std::string>{"1", "2", ""}));
    EXPECT_EQ(fields_of(rows, 1), (std::vector<std::string>{"", "", ""}));
}

TEST(Encoder, BlankLineIsOneEmptyField) {
    Encoder encoder;
    Encoder::Table rows;
    // The empty third line is a row of one empty field. The last line counts even though no
    // newline ends it, giving 3 rows.
    std::istringstream input("label\n0.5\n\n0.25");
    encoder.tokenize(input, rows);
    ASSERT_EQ(rows.rows(), 3u);
    EXPECT_EQ(fields_of(rows, 1), std::vector<std::string>{""});
}

TEST(Encoder, ByteOrderMarkAndCarriageReturnsAreDropped) {
    const Encoder plain = encode_text("x,event,time\na,0,1\nb,1,2\n");
    // This is the same table, prefixed with the bytes the test names a byte order mark and written
    // with CRLF line ends. Names, values and targets must match the plain text, so neither the
    // mark nor the carriage returns may leak into the first or last field.
    const Encoder windows = encode_text("\xEF\xBB\xBFx,event,time\r\na,0,1\r\nb,1,2\r\n");
    EXPECT_EQ(windows.names, plain.names);
    EXPECT_EQ(windows.names[0], "x");
    EXPECT_EQ(windows.values, plain.values);
    EXPECT_EQ(windows.numerical_targets, plain.numerical_targets);
}

// Expected results of the two static text tests for one field.
struct TextCase {
    std::string text;
    bool integral;
    bool rational;
};

class EncoderTextTests : public testing::TestWithParam<TextCase> {};

TEST_P(EncoderTextTests, ClassifiesNumberText) {
    // On failure the field is printed in quotes, so empty and space-padded texts stay visible.
    EXPECT_EQ(Encoder::test_integral(GetParam().text), GetParam().integral) << '"' << GetParam().text << '"';
    EXPECT_EQ(Encoder::test_rational(GetParam().text), GetParam().rational) << '"' << GetParam().text << '"';
}

// A sign is allowed once, and a sign alone is not a number. A lone ".", ".5" and "1." are
// rational, but an exponent, a space or a second point makes a text neither. Integral is bounded
// by the 64-bit range, not by the digit count. A 24-character text with leading zeros still
// passes, while 9223372036854775808 and twenty nines are rational only.
INSTANTIATE_TEST_SUITE_P(Texts, EncoderTextTests,
                         testing::Values(TextCase{"", false, false}, TextCase{"0", true, true},
                                         TextCase{"-12", true, true}, TextCase{"+7", true, true},
                                         TextCase{"+", false, false}, TextCase{"-", false, false},
                                         TextCase{"1.5", false, true}, TextCase{".5", false, true},
                                         TextCase{"1.", false, true}, TextCase{".", false, true},
                                         TextCase{"-3.25", false, true}, TextCase{"1.2.3", false, false},
                                         TextCase{"1..", false, false}, TextCase{"1e5", false, false},
                                         TextCase{" 1", false, false}, TextCase{"1 ", false, false},
                                         TextCase{"--1", false, false},
                                         TextCase{"9223372036854775807", true, true},
                                         TextCase{"-9223372036854775808", true, true},
                                         TextCase{"9223372036854775808", false, true},
                                         TextCase{"999999999999999999", true, true},
                                         TextCase{"-000000000000000000000042", true, true},
                                         TextCase{"99999999999999999999", false, true}));

// digits is the precision limit, value the input, and expected the value kept to that many
// significant digits.
struct PrecisionCase {
    unsigned int digits;
    float value;
    float expected;
};

class EncoderPrecision : public testing::TestWithParam<PrecisionCase> {};

TEST_P(EncoderPrecision, KeepsSignificantDigits) {
    SettingsGuard guard;
    // limit_precision reads Configuration::precision_limit, so the setting is assigned before the
    // encoder is asked.
    Configuration::precision_limit = GetParam().digits;
    const Encoder encoder;
    EXPECT_FLOAT_EQ(encoder.limit_precision(GetParam().value), GetParam().expected);
}

// At 3 digits, 12345 becomes 12300 and 0.012345 becomes 0.0123. At 2 digits, 125 rounds to 130 and
// -125 to -130, so halves go away from zero, and 0.999 carries up to 1.0. Zero, and 7 at 4 digits,
// come back unchanged.
INSTANTIATE_TEST_SUITE_P(Values, EncoderPrecision,
                         testing::Values(PrecisionCase{3, 12345.0f, 12300.0f}, PrecisionCase{3, 0.012345f, 0.0123f},
                                         PrecisionCase{2, 125.0f, 130.0f}, PrecisionCase{2, -125.0f, -130.0f},
                                         PrecisionCase{1, 0.0f, 0.0f}, PrecisionCase{4, 7.0f, 7.0f},
                                         PrecisionCase{2, 0.999f, 1.0f}));

// Infinities have no digits to count, and either sign comes back as it went in.
TEST(Encoder, LimitPrecisionReturnsInfinityUnchanged) {
    SettingsGuard guard;
    Configuration::precision_limit = 3;
    const Encoder encoder;
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(encoder.limit_precision(infinity), infinity);
    EXPECT_EQ(encoder.limit_precision(-infinity), -infinity);
}

// Like PrecisionCase but for 64-bit integers, with a name for the generated test.
struct IntegerPrecisionCase {
    std::string name;
    unsigned int digits;
    std::int64_t value;
    std::int64_t expected;
};

class EncoderIntegerPrecision : public testing::TestWithParam<IntegerPrecisionCase> {};

TEST_P(EncoderIntegerPrecision, RoundsExactlyInSixtyFourBits) {
    SettingsGuard guard;
    Configuration::precision_limit = GetParam().digits;
    const Encoder encoder;
    // The std::int64_t overload is checked with exact equality, so any rounding that passes
    // through float would fail these cases.
    EXPECT_EQ(encoder.limit_precision(GetParam().value), GetParam().expected);
}

// The bounds of std::int64_t, used at the edges of the table below.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();

// At 3 digits, 2147483647 becomes 2150000000, which needs more than 32 bits. At 10 and 17 digits,
// values with exactly that many digits pass through whole. The maximum has 19 digits, and rounding
// it to 16 would give 9223372036854776000, which is past the range, so it is returned as is. The
// minimum at 1 digit rounds to -9000000000000000000, which fits.
INSTANTIATE_TEST_SUITE_P(
    Values, EncoderIntegerPrecision,
    testing::Values(IntegerPrecisionCase{"zero", 2, 0, 0}, IntegerPrecisionCase{"down", 2, 124, 120},
                    IntegerPrecisionCase{"half_away_from_zero", 2, -125, -130},
                    IntegerPrecisionCase{"beyond_32_bits", 3, 2147483647, 2150000000},
                    IntegerPrecisionCase{"ten_digits_keep_every_digit", 10, 1234567891, 1234567891},
                    IntegerPrecisionCase{"seventeen_digits", 17, 12345678901234567, 12345678901234567},
                    IntegerPrecisionCase{"rounding_past_the_range_keeps_the_value", 16, largest, largest},
                    IntegerPrecisionCase{"smallest", 1, smallest, -9000000000000000000}),
    [](const testing::TestParamInfo<IntegerPrecisionCase>& info) { return info.param.name; });

// With 17 digits kept, integers that differ only in their tenth digit stay apart, and rational
// values are written with six decimals.
TEST(Encoder, HighPrecisionLimitKeepsDistinctValuesApart) {
    SettingsGuard guard;
    Configuration::precision_limit = 17;
    const Encoder integers = encode_text(feature_column_text({"1000000001", "1000000002", "1000000003"}));
    EXPECT_EQ(integers.values[0], (std::set<std::string>{"1000000001", "1000000002", "1000000003"}));
    const Encoder decimals = encode_text(feature_column_text({"0.5", "1.25", "2.75"}));
    EXPECT_EQ(decimals.values[0], (std::set<std::string>{"0.500000", "1.250000", "2.750000"}));
}

TEST(Encoder, PrecisionLimitMergesValuesIntoRedundantColumn) {
    SettingsGuard guard;
    Configuration::precision_limit = 2;
    // At 2 digits, both 121 and 124 become 120, leaving one value, so the column turns Redundant.
    const Encoder limited = encode_text(feature_column_text({"121", "124", "121"}));
    EXPECT_EQ(limited.values[0], (std::set<std::string>{"120"}));
    EXPECT_EQ(limited.types[0], "Redundant");

    // A limit of 0 turns rounding off, so 121 and 124 stay two values and the column is Binary.
    Configuration::precision_limit = 0;
    const Encoder unlimited = encode_text(feature_column_text({"121", "124", "121"}));
    EXPECT_EQ(unlimited.values[0], (std::set<std::string>{"121", "124"}));
    EXPECT_EQ(unlimited.types[0], "Binary");
}

TEST(Encoder, PrecisionLimitWritesRationalValuesWithSixDecimals) {
    SettingsGuard guard;
    Configuration::precision_limit = 3;
    // At 3 digits, 0.012345 is 0.0123 and is written 0.012300. NA is missing and adds no value.
    const Encoder encoder = encode_text(feature_column_text({"0.012345", "2.5", "NA"}));
    EXPECT_EQ(encoder.values[0], (std::set<std::string>{"0.012300", "2.500000"}));
}

TEST(Encoder, WeightsDefaultToOnePerRow) {
    SettingsGuard guard;
    // With no weights configured, get_weights gives 1.0 for each of the three rows.
    Configuration::weights.clear();
    EXPECT_EQ(encode_text(feature_column_text({"1", "2", "3"})).get_weights(), (std::vector<float>(3, 1.0f)));
    // Configured weights come back exactly as given, here two values for three rows.
    Configuration::weights = {0.5f, 2.0f};
    EXPECT_EQ(encode_text(feature_column_text({"1", "2", "3"})).get_weights(), (std::vector<float>{0.5f, 2.0f}));
}

TEST(Encoder, BinaryColumnTestsTheLaterValue) {
    // Binary compares with the later of its two values in byte order, "yes" after "no", so rows 0
    // and 2 hold bit 1 at entry 0.
    const Encoder encoder = encode_text(feature_column_text({"yes", "no", "yes"}));
    EXPECT_EQ(encoder.encodings[0].column, 0u);
    EXPECT_EQ(encoder.encodings[0].test, (std::array<std::string, 3>{"Binary", "==", "yes"}));
    EXPECT_EQ(encoder.binary_rows[0].get(0), 1u);
    EXPECT_EQ(encoder.binary_rows[1].get(0), 0u);
    EXPECT_EQ(encoder.binary_rows[2].get(0), 1u);
}

TEST(Encoder, CategoricalColumnHasOneEntryPerValueInByteOrder) {
    // Entries follow byte order, in which uppercase letters sort before lowercase, so C precedes a
    // and b.
    const Encoder encoder = encode_text(feature_column_text({"b", "a", "C", "a"}));
    EXPECT_EQ(references(encoder, 3),
              (std::vector<std::string>{"C", "a", "b"}));
    // Row 0 holds b, so only entry 2 is set; row 2 holds C, so only entry 0 is set.
    EXPECT_EQ(encoder.binary_rows[0].to_string().substr(0, 3), "001");
    EXPECT_EQ(encoder.binary_rows[2].to_string().substr(0, 3), "100");
}

TEST(Encoder, IntegralThresholdsFollowByteOrder) {
    // Integral thresholds are ordered as strings, so "10" comes before "2". Each entry tests x >=
    // its reference.
    const Encoder encoder = encode_text(feature_column_text({"1", "10", "2", "5"}));
    EXPECT_EQ(references(encoder, 4),
              (std::vector<std::string>{"1", "10", "2", "5"}));
    // 5 passes >= 1, >= 2 and >= 5, but not >= 10.
    EXPECT_EQ(encoder.binary_rows[3].to_string().substr(0, 4), "1011");  // the row with field "5"
    // The single range covers entries 0 to 4, the thresholds of x. Event and time are not in any
    // threshold range.
    EXPECT_EQ(encoder.threshold_ranges, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 4}}));
}

TEST(Encoder, IntegralThresholdsBeyondThirtyTwoBitsAreExact) {
    // 2^62 + 1 and 2^62 + 2 are one value as doubles; 3000000000 wraps in 32 bits.
    const Encoder encoder =
        encode_text(feature_column_text({"4611686018427387906", "3000000000", "4611686018427387905", "2147483648"}));
    EXPECT_EQ(encoder.types[0], "Integral");
    // Here byte order and numeric order agree, so the references read in increasing size.
    EXPECT_EQ(references(encoder, 4), (std::vector<std::string>{"2147483648", "3000000000", "4611686018427387905",
                                                                "4611686018427387906"}));
    // Row 0 holds the largest value and passes all four tests. Row 2 is one less and fails only
    // the last, a gap that doubles could not tell apart.
    EXPECT_EQ(encoder.binary_rows[0].to_string().substr(0, 4), "1111");
    // 3000000000 passes the first two tests; row 3, holding 2147483648, passes only its own
    // threshold.
    EXPECT_EQ(encoder.binary_rows[1].to_string().substr(0, 4), "1100");
    EXPECT_EQ(encoder.binary_rows[2].to_string().substr(0, 4), "1110");
    EXPECT_EQ(encoder.binary_rows[3].to_string().substr(0, 4), "1000");
}

TEST(Encoder, MissingValueFailsEveryNumericTest) {
    // Read as 0, a missing integer would pass "x >= -5" and a missing "NA" decimal would pass "x >= -2.5".
    const Encoder integral = encode_text(feature_column_text({"-5", "NA", "3", ""}));
    // Integral keeps one threshold per present value, -5 and 3. The -5 test parts the present rows
    // from the missing ones.
    EXPECT_EQ(references(integral, 2), (std::vector<std::string>{"-5", "3"}));
    EXPECT_EQ(integral.binary_rows[0].to_string().substr(0, 2), "10");
    EXPECT_EQ(integral.binary_rows[1].to_string().substr(0, 2), "00");
    EXPECT_EQ(integral.binary_rows[3].to_string().substr(0, 2), "00");
    const Encoder rational = encode_text(feature_column_text({"-5", "NA", "0.5", "null"}));
    // The present values -5 and 0.5 give one midpoint, (-5 + 0.5) / 2 = -2.25, written with six
    // decimals.
    EXPECT_EQ(references(rational, 1), std::vector<std::string>{"-2.250000"});
    // NA and null fail the midpoint test, and 0.5 passes it.
    EXPECT_EQ(rational.binary_rows[1].get(0), 0u);
    EXPECT_EQ(rational.binary_rows[2].get(0), 1u);
    EXPECT_EQ(rational.binary_rows[3].get(0), 0u);
}

TEST(Encoder, RationalThresholdsAreMidpoints) {
    const Encoder encoder = encode_text(feature_column_text({"0.5", "1.5", "3", "NaN"}));
    EXPECT_EQ(encoder.types[0], "Rational");
    // Three present values give two midpoints, (0.5 + 1.5) / 2 = 1 and (1.5 + 3) / 2 = 2.25.
    // Unlike Integral, Rational has no threshold at its lowest value.
    EXPECT_EQ(references(encoder, 2),
              (std::vector<std::string>{"1.000000", "2.250000"}));
    // 1.5 passes >= 1 but not >= 2.25, while 3 passes both.
    EXPECT_EQ(encoder.binary_rows[1].to_string().substr(0, 2), "10");
    EXPECT_EQ(encoder.binary_rows[2].to_string().substr(0, 2), "11");
    EXPECT_EQ(encoder.binary_rows[3].to_string().substr(0, 2), "00");  // "NaN" fails every threshold
}

TEST(Encoder, TinyMidpointPrintsAsZero) {
    // The midpoint of -0.0000001 and 0.0000002 is 0.00000005, which six decimals print as
    // 0.000000.
    const Encoder encoder = encode_text(feature_column_text({"-0.0000001", "0.0000002", "5"}));
    EXPECT_EQ(encoder.encodings[0].test[2], "0.000000");
}

// Fields 1..n written as integers, or as n decimals ending in .5.
std::vector<std::string> spread(int count, bool decimal) {
    // For count 3 this gives 1, 2, 3 or 1.5, 2.5, 3.5, so the midpoints of decimal spreads fall on
    // whole numbers.
    std::vector<std::string> fields;
    for (int value = 1; value <= count; ++value) {
        fields.push_back(decimal ? std::to_string(value) + ".5" : std::to_string(value));
    }
    return fields;
}

// count copies of field, used to build runs of tied values.
std::vector<std::string> repeated(const std::string& field, int count) {
    return std::vector<std::string>(static_cast<std::size_t>(count), field);
}

std::vector<std::string> joined(std::vector<std::string> front, const std::vector<std::string>& back) {
    // front is taken by value, extended with back and returned.
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// fields fill x, and max_thresholds and precision_limit are the settings under test. expected
// lists the references that must remain, and they must fill one threshold range starting at entry
// 0.
struct ThresholdCase {
    std::string name;
    std::vector<std::string> fields;
    unsigned int max_thresholds;
    unsigned int precision_limit;
    std::vector<std::string> expected;
};

class EncoderMaxThresholds : public testing::TestWithParam<ThresholdCase> {};

// For i = 1..k the split whose count of samples below is nearest to i n / (k + 1); on a tie, the one nearer n / 2.
TEST_P(EncoderMaxThresholds, KeepsTheSplitsNearestToEvenlySpacedQuantiles) {
    SettingsGuard guard;
    const ThresholdCase& tested = GetParam();
    Configuration::max_thresholds = tested.max_thresholds;
    Configuration::precision_limit = tested.precision_limit;
    const Encoder encoder = encode_text(feature_column_text(tested.fields));
    EXPECT_EQ(encoder.threshold_ranges,
              (std::vector<std::pair<unsigned int, unsigned int>>{{0, static_cast<unsigned int>(tested.expected.size())}}));
    EXPECT_EQ(references(encoder, tested.expected.size()), tested.expected);
    // binary_features leaves out the event and time entries, as SmallTableLayout shows with 8
    // entries but 3 features. Here it therefore equals the count of kept thresholds.
    EXPECT_EQ(encoder.binary_features(), tested.expected.size());
}

// n counts only present fields. Equal targets collapse into one kept threshold, so fewer than k
// may remain. In the rounded case, 101, 102 and 104 pool into 100, leaving splits at 110, 120 and
// 130 with 3, 4 and 5 samples below, so targets 2 and 4 take 110 and 120. A max_thresholds of 0,
// or one at least the candidate count, keeps every threshold.
INSTANTIATE_TEST_SUITE_P(
    Columns, EncoderMaxThresholds,
    testing::Values(
        // n = 10, k = 4: 2, 4, 6 and 8 samples below.
        ThresholdCase{"integers_evenly_spread", spread(10, false), 4, 0, {"3", "5", "7", "9"}},
        ThresholdCase{"decimals_evenly_spread", spread(10, true), 4, 0, {"3.000000", "5.000000", "7.000000", "9.000000"}},
        // Targets 2.5, 5, 7.5 samples below: the dense values 1..8 get every split, 50 and 90 none; 2.5 ties
        // 2 and 3 below, 7.5 ties 7 and 8, and each takes the one nearer the middle.
        ThresholdCase{"dense_range_gets_the_splits", joined(spread(8, false), {"50", "90"}), 3, 0, {"4", "6", "8"}},
        // Six zeros: targets 2.5 and 5 both take the split above the zeros (6 below), 7.5 ties 7 and 8 below
        // and takes 7, nearer the middle.
        ThresholdCase{"ties_stay_together_and_repeats_drop", joined(repeated("0", 6), {"1", "2", "3", "4"}), 3, 0,
                      {"1", "2"}},
        // Seven nines on top: the only split near 3.3 and 6.7 samples below is the one under the nines.
        ThresholdCase{"mass_at_the_largest_value", joined({"1", "2", "3"}, repeated("9", 7)), 2, 0, {"9"}},
        // Missing fields are no samples: n = 6, targets 2 and 4.
        ThresholdCase{"missing_fields_not_counted", joined({"NA", "", "NaN"}, spread(6, false)), 2, 0, {"3", "5"}},
        // Rounded to 2 digits: 100 three times, then 110, 120, 130; n = 6, targets 2 and 4.
        ThresholdCase{"rounded_values_pool_their_counts", {"101", "102", "104", "111", "121", "131"}, 2, 2,
                      {"110", "120"}},
        // As many thresholds as allowed, or none asked for: every one, integers in byte order.
        ThresholdCase{"integers_within_the_limit_keep_all", {"1", "10", "2", "5"}, 4, 0, {"1", "10", "2", "5"}},
        ThresholdCase{"no_limit_keeps_all", {"1", "10", "2", "5"}, 0, 0, {"1", "10", "2", "5"}},
        ThresholdCase{"decimals_within_the_limit_keep_all", {"0.5", "1.5", "3", "NaN"}, 2, 0,
                      {"1.000000", "2.250000"}}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

TEST(Encoder, ReducedThresholdsNeverSplitEqualValues) {
    SettingsGuard guard;
    Configuration::max_thresholds = 3;
    // Six zeros then 1 to 4 with k = 3 keep thresholds 1 and 2, as in the ties case above, so
    // every zero row must share the first two bits.
    const std::vector<std::string> fields = joined(repeated("0", 6), {"1", "2", "3", "4"});
    const Encoder encoder = encode_text(feature_column_text(fields));
    for (std::size_t row = 1; row < fields.size(); ++row) {
        // Every row with the same field as row 0 must match it on the kept entries.
        if (fields[row] == fields[0]) {
            EXPECT_EQ(encoder.binary_rows[row].to_string().substr(0, 2), encoder.binary_rows[0].to_string().substr(0, 2));
        }
    }
    // The zeros fail both >= 1 and >= 2.
    EXPECT_EQ(encoder.binary_rows[0].to_string().substr(0, 2), "00");
    EXPECT_EQ(encoder.binary_rows[7].to_string().substr(0, 2), "11");  // the row with field "2"
}

// The rows (0/1 in row order) on the side of entry j that holds row 0: one string per partition of the rows.
std::set<std::string> partitions(const Encoder& encoder, std::pair<unsigned int, unsigned int> range) {
    std::set<std::string> found;
    for (unsigned int j = range.first; j < range.second; ++j) {
        // Sides are judged against row 0 rather than by bit value, which is what lets mirrored
        // tests compare equal.
        const unsigned int first_side = encoder.binary_rows[0].get(j);
        std::string rows;
        for (const Bitmask& row : encoder.binary_rows) { rows += row.get(j) == first_side ? '1' : '0'; }
        found.insert(rows);
    }
    return found;
}

// A column x and its negation, then an event and a time column.
std::string negated_pair_text(const std::vector<long>& values) {
    std::string text = "x,negated,event,time\n";
    for (std::size_t row = 0; row < values.size(); ++row) {
        // The negated column holds the same integers with the opposite sign, so both columns are
        // Integral and their splits mirror each other.
        text += std::to_string(values[row]) + "," + std::to_string(-values[row]) + "," + std::to_string(row % 2) + ","
                + std::to_string(row + 1) + "\n";
    }
    return text;
}

// 1, 2, 2, 3 with k = 1: the target (2 samples below) is equally near the splits under and over the 2s;
// keeping the lower one alone would part {1} from the rest, and {3} from the rest once negated.
TEST(Encoder, KeptThresholdsPartTheRowsAlikeWhenAColumnIsNegated) {
    SettingsGuard guard;
    // The fixed seed makes the 300 random cases the same on every run.
    std::mt19937 generator(7);
    std::vector<std::pair<std::vector<long>, unsigned int>> cases{{{1, 2, 2, 3}, 1}};
    for (int trial = 0; trial < 300; ++trial) {
        const int distinct = std::uniform_int_distribution<int>(3, 9)(generator);  // two would be a yes/no column
        std::vector<long> values;
        for (int value = 1; value <= distinct; ++value) {
            // Each value is written 1 to 4 times in a row, so ties of several rows are common.
            values.insert(values.end(), std::uniform_int_distribution<int>(1, 4)(generator), value);
        }
        // k ranges from 1 up to the count of distinct values.
        cases.emplace_back(values, std::uniform_int_distribution<unsigned int>(1, distinct)(generator));
    }
    for (const auto& [values, k] : cases) {
        Configuration::max_thresholds = k;
        const Encoder encoder = encode_text(negated_pair_text(values));
        // Both x and negated must get a threshold range.
        ASSERT_EQ(encoder.threshold_ranges.size(), 2u);
        EXPECT_EQ(partitions(encoder, encoder.threshold_ranges[0]), partitions(encoder, encoder.threshold_ranges[1]))
            << "k = " << k << ", " << values.size() << " values";
        // a tie at the middle target keeps both splits
        EXPECT_LE(encoder.threshold_ranges[0].second - encoder.threshold_ranges[0].first, k + 1);
        // the thresholds kept for k are among those kept for 2k + 1
        Configuration::max_thresholds = 2 * k + 1;
        // The targets for k, i n / (k + 1), equal the targets 2i n / (2k + 2) for 2k + 1, so every
        // threshold kept for k should appear again.
        const Encoder finer = encode_text(negated_pair_text(values));
        // Only entries up to the end of x's range are compared, and that range starts at entry 0.
        const auto kept = references(encoder, encoder.threshold_ranges[0].second);
        const auto finer_kept = references(finer, finer.threshold_ranges[0].second);
        for (const std::string& threshold : kept) {
            EXPECT_NE(std::find(finer_kept.begin(), finer_kept.end(), threshold), finer_kept.end())
                << threshold << " kept for k = " << k << " but not for " << 2 * k + 1;
        }
    }
}

// A column x of `distinct` values and its negation, a share of fields missing, then random events and times.
// When `palindrome`, values v and distinct + 1 - v hold the same fields and survival, so that splits mirroring
// each other gain exactly as much.
std::string negated_pair_with_survival(int distinct, bool palindrome, std::mt19937& generator) {
    // draw returns a uniform integer from low to high inclusive, taken from the shared generator.
    const auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(generator); };
    std::string text = "x,negated,event,time\n";
    for (int value = 1; value <= distinct; ++value) {
        // With palindrome set, only the lower half of the values is visited, plus the middle one
        // when distinct is odd, and each visit also writes its mirror.
        if (palindrome && 2 * value > distinct + 1) { break; }
        const int mirror = palindrome ? distinct + 1 - value : value;
        for (int row = draw(1, 5); row > 0; --row) {
            // Roughly one group in ten leaves both columns missing, so the missing-side tests come
            // into play.
            const bool missing = draw(0, 9) == 0;
            // A value and its mirror share one survival text, so both carry the same event and
            // time.
            const std::string survival = "," + std::to_string(draw(0, 1)) + "," + std::to_string(draw(1, 30)) + "\n";
            // The middle value of an odd palindrome is its own mirror and is written once, as is
            // every value without palindrome.
            for (const int held : mirror == value ? std::vector<int>{value} : std::vector<int>{value, mirror}) {
                text += (missing ? std::string("NA,NA") : std::to_string(held) + "," + std::to_string(-held)) + survival;
            }
        }
    }
    return text;
}

// Supervised placement weighs gains that do not depend on which side is which, and settles ties by balance (two
// mirrored splits that tie on both are kept together), so a column and its negation keep mirrored splits.
TEST(Encoder, SupervisedThresholdsPartTheRowsAlikeWhenAColumnIsNegated) {
    SettingsGuard guard;
    // Supervised placement is combined with the missing side, so each column with missing fields
    // also gets tests that missing fields pass.
    Configuration::threshold_placement = "supervised";
    Configuration::choose_missing_side = true;
    std::mt19937 generator(11);
    for (int trial = 0; trial < 400; ++trial) {
        const int distinct = std::uniform_int_distribution<int>(3, 12)(generator);
        const unsigned int k = std::uniform_int_distribution<unsigned int>(1, distinct)(generator);
        Configuration::max_thresholds = k;
        // The minimum count of captured points varies from 1 to 4 across trials.
        Configuration::minimum_captured_points = std::uniform_int_distribution<unsigned int>(1, 4)(generator);
        // Even trials use mirrored data and odd trials plain random data.
        const std::string text = negated_pair_with_survival(distinct, trial % 2 == 0, generator);
        const Encoder encoder = encode_text(text);
        // each column's tests, and with missing fields their versions that missing fields pass
        std::set<std::string> kept[2];
        for (const auto& range : encoder.threshold_ranges) {
            const auto found = partitions(encoder, range);
            // The column of a range's first entry decides which set its partitions join.
            kept[encoder.encodings[range.first].column].insert(found.begin(), found.end());
        }
        EXPECT_EQ(kept[0], kept[1]) << "k = " << k << ":\n" << text;
        // k at most, or k + 1 from the quantile splits kept when no split leaves enough rows on each side
        EXPECT_LE(encoder.threshold_ranges[0].second - encoder.threshold_ranges[0].first, k + 1);
    }
}

// Supervised placement reads the clock as it weighs splits: once the fit's time limit has passed, listing the
// features stops (the constructor then keeps none), where quantile placement has nothing to weigh.
TEST(Encoder, SupervisedPlacementStopsOnceTheTimeLimitHasPassed) {
    SettingsGuard guard;
    // Budget::Fit is created first. Sleeping 2 ms and then setting a limit of 0.001 puts the clock
    // past the limit before build runs.
    const Budget::Fit budget;
    Configuration::max_thresholds = 2;
    Configuration::minimum_captured_points = 1;
    Encoder encoder;
    Encoder::Table rows;
    std::istringstream text(feature_column_text({"1", "2", "3", "4", "5", "6"}));
    // tokenize, parse and build run as separate steps, so build can be repeated on the same rows
    // under another placement.
    encoder.tokenize(text, rows);
    encoder.parse(rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Configuration::time_limit = 0.001;
    Configuration::threshold_placement = "supervised";
    // Supervised build throws TimeRanOut, and the same parsed rows are then built again.
    EXPECT_THROW(encoder.build(rows), TimeRanOut);
    Configuration::threshold_placement = "quantile";
    // Quantile placement finishes despite the expired limit and keeps 2 thresholds for a
    // max_thresholds of 2.
    encoder.build(rows);
    EXPECT_EQ(encoder.binary_features(), 2u);
}

TEST(Encoder, MissingSideRepeatsTheTestsOfColumnsWithMissingValues) {
    SettingsGuard guard;
    // x and c each have two missing rows and full has none; event and time follow them.
    const std::string text = "x,c,full,event,time\n-5,a,1,0,1\nNA,,2,1,2\n3,b,3,0,3\n7,c,1,1,4\n,a,2,0,5\n";
    // Without the missing side there are three thresholds each for x and full and three equality
    // tests for c, 9 in all.
    EXPECT_EQ(encode_text(text).binary_features(), 9u);
    Configuration::choose_missing_side = true;
    const Encoder encoder = encode_text(text);
    // x: three thresholds, then those a missing value passes but "x >= -5 or missing", which every row passes;
    // c: three equality tests twice; full (no missing value) once.
    EXPECT_EQ(references(encoder, 14), (std::vector<std::string>{"-5", "3", "7", "3", "7", "a", "b", "c", "a", "b",
                                                                 "c", "1", "2", "3"}));
    EXPECT_EQ(encoder.binary_features(), 14u);
    for (unsigned int j = 0; j < 14; ++j) {
        // Only entries 3 and 4 (from x) and 8 to 10 (from c) are missing-side versions.
        EXPECT_EQ(encoder.missing_passes(j), (j >= 3 && j < 5) || (j >= 8 && j < 11)) << "entry " << j;
    }
    // x's plain and missing-side thresholds form two ranges and full's thresholds a third; c's
    // equality tests are in no range.
    EXPECT_EQ(encoder.threshold_ranges,
              (std::vector<std::pair<unsigned int, unsigned int>>{{0, 3}, {3, 5}, {11, 14}}));
    // In row 1, x fails its three thresholds but passes both missing-side ones. c fails a, b and c
    // but passes their missing versions, and full = 2 gives 110.
    EXPECT_EQ(encoder.binary_rows[1].to_string().substr(0, 14), "00011000111110");  // x and c missing
    // In row 2, x = 3 gives 110 and then 10, c = b gives 010 twice, and full = 3 passes all three.
    EXPECT_EQ(encoder.binary_rows[2].to_string().substr(0, 14), "11010010010111");  // x = 3, c = b
}

TEST(Encoder, MaxThresholdsLeavesWordsAndTwoValuedColumnsAlone) {
    SettingsGuard guard;
    Configuration::max_thresholds = 1;
    // n holds 1 and 5 and w holds a and b, so both are Binary with one entry each. c holds three
    // words and stays Categorical with three entries whatever max_thresholds is.
    const Encoder encoder = encode_text("n,w,c,event,time\n1,a,x,0,1\n5,b,y,1,2\n5,a,z,1,3\n");
    EXPECT_EQ(encoder.encodings[0].test, (std::array<std::string, 3>{"Binary", "==", "5"}));
    EXPECT_EQ(encoder.encodings[1].test, (std::array<std::string, 3>{"Binary", "==", "b"}));
    EXPECT_EQ(references(encoder, 5), (std::vector<std::string>{"5", "b", "x", "y", "z"}));
}

TEST(Encoder, SmallTableLayout) {
    const Encoder encoder = encode_text(
        "x,r,event,time\n1,7,0,10\n2,7,1,20\n3,7,1,30\n1,7,0,40\n");
    EXPECT_EQ(encoder.types[1], "Redundant");
    // The 8 entries are 3 thresholds for x, none for the Redundant r, one for event and 4 time
    // targets.
    EXPECT_EQ(encoder.binary_column_count, 8u);
    EXPECT_EQ(encoder.binary_target_count, 4u);
    // binary_features counts only x's three entries, leaving out event and the targets.
    EXPECT_EQ(encoder.binary_features(), 3u);
    EXPECT_EQ(encoder.encodings[3].column, 2u);
    EXPECT_EQ(encoder.encodings[3].test, (std::array<std::string, 3>{"Binary", "==", "1"}));
    EXPECT_EQ(encoder.threshold_ranges, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 3}}));
    std::string name, type, relation, reference;
    // header with no index gives the last column's name; with an index it gives the name of that
    // column.
    encoder.header(name);
    EXPECT_EQ(name, "time");
    encoder.header(1, name);
    EXPECT_EQ(name, "r");
    encoder.target_type(type);
    EXPECT_EQ(type, "Categorical");
    // The target at index 2 holds the reference 30.
    encoder.target_value(2, reference);
    EXPECT_EQ(reference, "30");
    unsigned int column = 99;
    // decode writes the source column of entry 3 through the pointer, which is event's index 2.
    encoder.decode(3, &column);
    EXPECT_EQ(column, 2u);
    // encoding returns the type, relation and reference of an entry; entry 0 is x >= 1.
    encoder.encoding(0, type, relation, reference);
    EXPECT_EQ(type + relation + reference, "Integral>=1");
}

TEST(Encoder, DecodeRejectsIndexBeyondTable) {
    const Encoder encoder = encode_text(feature_column_text({"1", "2", "3"}));
    unsigned int column = 0;
    try {
        // With x holding 1, 2 and 3 there are 3 thresholds, one event entry and 3 time targets, so
        // index 7 is one past the last entry.
        encoder.decode(encoder.binary_column_count, &column);
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        // The message is the one libstdc++ gives when std::vector::at is out of range, so this
        // check depends on that library.
        EXPECT_STREQ(error.what(), "vector::_M_range_check: __n (which is 7) >= this->size() (which is 7)");
    }
    std::string type, relation, reference;
    // encoding with the same index throws as well.
    EXPECT_THROW(encoder.encoding(7, type, relation, reference), std::out_of_range);
}

TEST(Encoder, VerboseSummaryListsColumns) {
    SettingsGuard guard;
    Configuration::verbose = true;
    // The summary goes to standard output, which is captured here for comparison.
    testing::internal::CaptureStdout();
    encode_text("x,event,time\n1,0,3\nNA,1,5\n");
    // x holds 1 and NA, one present value plus a missing one, so it is Redundant and adds no
    // entry. The original table is 2 rows by 3 columns, and the binary one has 3 entries: one for
    // event and two for time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Feature Index: 0, Feature Name: x\n"
              "  Inferred Type: Redundant, Empirical Cardinality: 1, Optionality: 1\n"
              "Feature Index: 1, Feature Name: event\n"
              "  Inferred Type: Binary, Empirical Cardinality: 2, Optionality: 0\n"
              "Feature Index: 2, Feature Name: time\n"
              "  Inferred Type: Categorical, Empirical Cardinality: 2, Optionality: 0\n"
              "Original Dataset Dimension: 2 x 3\n"
              "Binary Dataset Dimension: 2 x 3\n");
}

// A text expected to throw std::invalid_argument with exactly the given message.
struct MalformedCase {
    std::string name;
    std::string text;
    std::string message;
};

class EncoderMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(EncoderMalformed, RejectsText) {
    try {
        encode_text(GetParam().text);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EncoderMalformed,
    testing::Values(MalformedCase{"short_row", "a,b,c\n1,2,3\n1,2\n",
                                  "line 3 has 2 field(s), fewer than the 3 columns of the header; every row needs "
                                  "one field per column (write a missing value as an empty field)"},
                    MalformedCase{"blank_row", "a,b,c\n1,2,3\n\n1,2,3\n",
                                  "line 3 has 1 field(s), fewer than the 3 columns of the header; every row needs "
                                  "one field per column (write a missing value as an empty field)"},
                    MalformedCase{"long_row", "a,flag,event,time\nb,c,0,0,11\na,d,1,5\n",
                                  "line 2 has 5 field(s), more than the 4 columns of the header; every row needs "
                                  "one field per column (the text has no quoting, so no field may contain a comma)"},
                    MalformedCase{"comma_in_time", "a,event,time\nb,0,3\nc,1,1,5\n",
                                  "line 3 has 4 field(s), more than the 3 columns of the header; every row needs "
                                  "one field per column (the text has no quoting, so no field may contain a comma)"},
                    MalformedCase{"header_only", "a,b,c\n", "the CSV text has a header line but no data rows"},
                    MalformedCase{"empty", "", "the CSV text is empty: expected a header line naming the columns"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(Encoder, OverlongLineRaisesLineLengthError) {
    // A single field of 2^24 characters exceeds the line length the libfccp CSV reader accepts,
    // and the reader's own error type reaches the caller.
    const std::string text = "x,event,time\n" + std::string(1u << 24, '1') + ",0,1\n";
    EXPECT_THROW(encode_text(text), io::error::line_length_limit_exceeded);
}

}  // namespace
