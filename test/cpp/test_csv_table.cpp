// CSV table tests: the line and field rules of the one-pass split, and the distinct texts of each column that
// every field is numbered by.

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv_table.hpp"

namespace {

using namespace std::string_literals;
using Rows = std::vector<std::vector<std::string>>;

// Rebuilds the table as plain strings, one vector per data line with its fields in column order,
// so a whole split can be checked with one EXPECT_EQ. The header is not part of it: row 0 is the
// first line after the header.
Rows fields_of(const CsvTable& table) {
    Rows rows(table.rows());
    for (std::size_t row = 0; row < table.rows(); ++row) {
        for (unsigned int column = 0; column < table.columns(); ++column) {
            rows[row].emplace_back(table.field(row, column));
        }
    }
    return rows;
}

// The name becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it may
// hold only letters, digits and underscores.
struct SplitCase {
    std::string name;
    std::string text;
    std::vector<std::string> header;
    Rows rows;
};

class CsvTableSplits : public testing::TestWithParam<SplitCase> {};

TEST_P(CsvTableSplits, KeepsTheFieldsOfEveryLine) {
    CsvTable table;
    table.split(GetParam().text);
    EXPECT_EQ(table.header(), GetParam().header);
    EXPECT_EQ(fields_of(table), GetParam().rows);
}

// A lone carriage return inside a line stays in its field ("1\r2"), while one before a newline or
// at the very end is removed, so "2\r\r\n" keeps one. The s literal keeps the NUL in the string,
// and everything after it up to the line's end is dropped. The mark is a separate literal because
// "a" would otherwise continue the hex escape. A blank line under a one-column header is one empty
// field, and a trailing comma gives an empty last field.
INSTANTIATE_TEST_SUITE_P(
    Texts, CsvTableSplits,
    testing::Values(
        SplitCase{"last_line_without_newline", "a,b\n1,2\n3,4", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
        SplitCase{"carriage_returns_end_lines_only", "a,b\r\n1\r2,3\r\n4,\r", {"a", "b"}, {{"1\r2", "3"}, {"4", ""}}},
        SplitCase{"one_carriage_return_dropped", "a,b\n1,2\r\r\n", {"a", "b"}, {{"1", "2\r"}}},
        SplitCase{"nul_ends_the_line", "a,b\n1,2\0,9,9\r\n3,4\n"s, {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
        SplitCase{"empty_line_after_byte_order_mark", "\xEF\xBB\xBF" "a\n\n", {"a"}, {{""}}},
        SplitCase{"empty_fields_and_trailing_comma", "a,b,c\n,,\n1,,\n", {"a", "b", "c"},
                  {{"", "", ""}, {"1", "", ""}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

struct RefusedCase {
    std::string name;
    std::string text;
    std::string message;
};

class CsvTableRefuses : public testing::TestWithParam<RefusedCase> {};

// Only std::invalid_argument is caught, so any other exception escapes and fails the test. The
// message is compared whole, not searched.
TEST_P(CsvTableRefuses, NamesWhatIsWrong) {
    CsvTable table;
    try {
        table.split(GetParam().text);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CsvTableRefuses,
    testing::Values(RefusedCase{"byte_order_mark_alone", "\xEF\xBB\xBF",
                                "the CSV text is empty: expected a header line naming the columns"},
                    RefusedCase{"nul_hides_fields", "a,b\n1,2\n3\0,4\n"s,
                                "line 3 has 1 field(s), fewer than the 2 columns of the header; every row needs one "
                                "field per column (write a missing value as an empty field)"},
                    RefusedCase{"header_without_newline", "a,b", "the CSV text has a header line but no data rows"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Random fields of 0 to 12 bytes from two letters, so that texts repeat, share their first bytes, and reach
// past the 7 bytes that are compared as one word; the last line has no newline, so its fields end the text.
TEST(CsvTable, NumbersEqualTextsAlikeAndCountsThem) {
    // A fixed seed, so the same text is built on every run and a failure can be repeated.
    std::mt19937 generator(5);
    const unsigned int columns = 3;
    Rows expected;
    std::string text = "x,y,z";
    for (int row = 0; row < 600; ++row) {
        text += '\n';
        expected.emplace_back();
        for (unsigned int column = 0; column < columns; ++column) {
            const int length = std::uniform_int_distribution<int>(0, 12)(generator);
            std::string field;
            // Indexes the two-letter literal with 0 or 1 to pick one letter. A length of 0 gives
            // an empty field, which must also be listed as a value.
            for (int k = 0; k < length; ++k) { field += "ab"[std::uniform_int_distribution<int>(0, 1)(generator)]; }
            expected.back().push_back(field);
            // A comma goes before every field but the first of its line.
            text += (column == 0 ? "" : ",") + field;
        }
    }
    CsvTable table;
    table.split(text);
    // ASSERT rather than EXPECT, so that the value lists are not checked after a wrong split.
    ASSERT_EQ(fields_of(table), expected);
    for (unsigned int column = 0; column < columns; ++column) {
        // held counts how often each text occurs in this column of the expected rows.
        std::map<std::string, unsigned int> held;
        for (const Rows::value_type& row : expected) { ++held[row[column]]; }
        std::map<std::string, unsigned int> listed;
        // Each distinct text must come from values() once. A second emplace of the same text
        // returns false, which flags the duplicate. Comparing the two maps afterwards checks that
        // no text is missing and that every count is right.
        for (const CsvTable::Value& value : table.values(column)) {
            EXPECT_TRUE(listed.emplace(std::string(table.text_of(value)), value.count).second)
                << "listed twice: \"" << table.text_of(value) << '"';
        }
        EXPECT_EQ(listed, held);
    }
}

TEST(CsvTable, ReadsTheWholeStream) {
    std::string text = "a,b\n";
    // Column 1 is row % 7, so it holds exactly 7 distinct texts. field(29999, 0) checks that the
    // last line of the stream was read.
    for (int row = 0; row < 30000; ++row) { text += std::to_string(row) + "," + std::to_string(row % 7) + "\n"; }
    std::istringstream input(text);
    CsvTable table;
    table.read(input);
    ASSERT_EQ(table.rows(), 30000u);
    EXPECT_EQ(table.field(29999, 0), "29999");
    EXPECT_EQ(table.values(1).size(), 7u);
}

}  // namespace
