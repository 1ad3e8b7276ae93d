#ifndef TOVIK_CSV_TABLE_HPP
#define TOVIK_CSV_TABLE_HPP

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// The rest of a stream's text, read in blocks.
std::string read_text(std::istream& input);

// The fields of a CSV text, split in one pass without copying any. The text is kept whole, owned or borrowed,
// and each column lists its distinct texts once, in the order they first appear, with how many fields hold
// each; a field is the index of its text in its column's list. A column is thus typed, and a number read,
// once per distinct text, and a row is a run of indices.
//
// Lines end at '\n', a '\r' just before it is dropped, as is a UTF-8 byte order mark that opens the text, and
// a last line without '\n' counts. Fields are split at every ',', with no quoting, so an empty line is one
// empty field. A NUL byte ends the content of its line. A line of 2^24 bytes or more is refused.
class CsvTable {
public:
    // A distinct text of a column: where the text holds it, and how many fields of the column hold it.
    struct Value {
        std::size_t offset;
        std::uint32_t length;
        std::uint32_t count;
    };

    CsvTable() = default;
    // The fields are views of the text, which must not move while they are read.
    CsvTable(const CsvTable&) = delete;
    CsvTable& operator=(const CsvTable&) = delete;

    // Splits the text that `input` holds; the table keeps it.
    void read(std::istream& input);
    // Splits `text`, which must outlive the table. Refuses a text without a header, without a row, or with a
    // row whose fields are not one per column; checks the memory limit every 4096 rows.
    void split(std::string_view text);

    // The fields of the header line, the names of the columns.
    const std::vector<std::string>& header() const { return names; }
    unsigned int columns() const { return static_cast<unsigned int>(names.size()); }
    std::size_t rows() const { return row_count; }

    // The index of a field's text among the distinct texts of its column.
    std::uint32_t id(std::size_t row, unsigned int column) const { return ids[row * names.size() + column]; }
    std::string_view field(std::size_t row, unsigned int column) const {
        return text_of(values(column)[id(row, column)]);
    }
    const std::vector<Value>& values(unsigned int column) const { return distinct[column]; }
    std::string_view text_of(const Value& value) const { return text.substr(value.offset, value.length); }

private:
    std::string owned;
    std::string_view text;
    std::vector<std::string> names;
    std::vector<std::vector<Value>> distinct;
    std::vector<std::uint32_t> ids;
    std::size_t row_count = 0;
};

#endif
