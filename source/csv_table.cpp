// CsvTable: splits CSV text into fields in one pass and lists each column's distinct texts, so that the encoder
// (encoder.cpp) types, counts and binarizes a column once per distinct text rather than once per field.

#include "csv_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>

// The line reader's file-name copy trips a truncation warning inside the library header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <libfccp/csv.h>
#pragma GCC diagnostic pop

#include "budget.hpp"
#include "configuration.hpp"

namespace {

// A line holds fewer bytes than this, its '\r' included: the limit, and the error beyond it, are those of the
// library line reader this text format was first read with.
constexpr std::size_t line_limit = std::size_t{1} << 24;

// The bytes at which a field may end: ',' ends a field, '\n' a line, and NUL the content of a line.
struct Stops {
    std::array<bool, 256> at{};
    Stops() {
        at[static_cast<unsigned char>(',')] = true;
        at[static_cast<unsigned char>('\n')] = true;
        at[static_cast<unsigned char>('\0')] = true;
    }
};

// The key of a field's text: a text of at most 7 bytes is its bytes and its length, so two such texts are
// equal exactly when their keys are; a longer one's key is its hash with the top byte set, which no short
// text's key has (its top byte is its length plus one, at most 8), so equal keys still need the texts compared.
// `readable` is how many bytes from `begin` on belong to the text: with eight of them, a short text is one load
// (a copy of fewer bytes into a word, read back at once, waited for the copy's bytes to reach memory).
std::uint64_t key_of(const char* begin, std::size_t length, std::size_t readable) {
    if (length >= 8) {
        return std::hash<std::string_view>{}(std::string_view(begin, length)) | (std::uint64_t{0xFF} << 56);
    }
    std::uint64_t packed = 0;
    if (readable >= 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        std::memcpy(&packed, begin, 8);
        packed &= (std::uint64_t{1} << (8 * length)) - 1;
    } else {
        for (std::size_t k = 0; k < length; ++k) {
            packed |= std::uint64_t{static_cast<unsigned char>(begin[k])} << (8 * k);
        }
    }
    return packed | (std::uint64_t{length + 1} << 56);
}

// The distinct texts of one column, found by open addressing on their keys.
class Dictionary {
public:
    Dictionary() : slots(16) {}

    // The index of the field's text in `values`, added with a count of 1 the first time, counted after.
    std::uint32_t intern(std::string_view text, std::size_t offset, std::size_t length) {
        const char* const base = text.data();
        const std::uint64_t key = key_of(base + offset, length, text.size() - offset);
        for (std::size_t slot = first_slot(key);; slot = (slot + 1) & (slots.size() - 1)) {
            Slot& held = slots[slot];
            if (held.id == empty) {
                held = {key, static_cast<std::uint32_t>(values.size())};
                values.push_back({offset, static_cast<std::uint32_t>(length), 1});
                if (2 * values.size() > slots.size()) { grow(); }
                return static_cast<std::uint32_t>(values.size() - 1);
            }
            if (held.key == key && (length < 8 || same(values[held.id], base, offset, length))) {
                ++values[held.id].count;
                return held.id;
            }
        }
    }

    std::vector<CsvTable::Value> values;

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t id = empty;
    };
    static constexpr std::uint32_t empty = ~std::uint32_t{0};

    std::size_t first_slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }

    static bool same(const CsvTable::Value& value, const char* base, std::size_t offset, std::size_t length) {
        return value.length == length && std::memcmp(base + value.offset, base + offset, length) == 0;
    }

    // Doubles the slots, keeping at least half of them empty.
    void grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        --shift;
        for (const Slot& held : old) {
            if (held.id == empty) { continue; }
            std::size_t slot = first_slot(held.key);
            while (slots[slot].id != empty) { slot = (slot + 1) & (slots.size() - 1); }
            slots[slot] = held;
        }
    }

    std::vector<Slot> slots;
    unsigned int shift = 64 - 4;
};

// Splits the line that starts at `position` of `text`, handing take(index, offset, length) each of its fields in
// order, and returns the number of fields and where the next line starts (past the text after the last line).
// The line's length is checked before its last field is handed over.
template <typename Take>
std::pair<unsigned int, std::size_t> split_line(std::string_view text, std::size_t position, unsigned int line,
                                                Take take) {
    static const Stops stops;
    const char* const base = text.data();
    const std::size_t size = text.size();
    unsigned int index = 0;
    std::size_t begin = position;
    for (std::size_t cursor = position;; ++cursor) {
        while (cursor < size && !stops.at[static_cast<unsigned char>(base[cursor])]) { ++cursor; }
        if (cursor < size && base[cursor] == ',') {
            take(index++, begin, cursor - begin);
            begin = cursor + 1;
            continue;
        }
        std::size_t line_end = cursor;
        std::size_t field_end = cursor;
        if (cursor < size && base[cursor] == '\0') {
            const void* newline = std::memchr(base + cursor, '\n', size - cursor);
            line_end = newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - base) : size;
        } else if (field_end > begin && base[field_end - 1] == '\r') {
            --field_end;
        }
        if (line_end - position >= line_limit) {
            io::error::line_length_limit_exceeded error;
            error.set_file_name("");
            error.set_file_line(static_cast<int>(line));
            throw error;
        }
        take(index++, begin, field_end - begin);
        return {index, line_end + 1};
    }
}

}  // namespace

std::string read_text(std::istream& input) {
    std::string text;
    std::streambuf* const source = input.rdbuf();
    if (source == nullptr) { return text; }
    // a string stream tells how much it holds, so its text is copied once into storage of the right size
    const std::streamsize held = source->in_avail();
    if (held > 0) {
        text.resize(static_cast<std::size_t>(held));
        text.resize(static_cast<std::size_t>(source->sgetn(&text[0], held)));
    }
    char block[1 << 16];
    for (std::streamsize got; (got = source->sgetn(block, sizeof(block))) > 0;) {
        text.append(block, static_cast<std::size_t>(got));
    }
    return text;
}

void CsvTable::read(std::istream& input) {
    owned = read_text(input);
    split(owned);
}

void CsvTable::split(std::string_view whole) {
    text = whole;
    names.clear();
    distinct.clear();
    ids.clear();
    row_count = 0;
    std::size_t position = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (position >= text.size()) {
        throw std::invalid_argument("the CSV text is empty: expected a header line naming the columns");
    }
    unsigned int line = 1;
    position = split_line(text, position, line, [&](unsigned int, std::size_t offset, std::size_t length) {
                   names.emplace_back(text.substr(offset, length));
               }).second;
    const auto column_count = static_cast<unsigned int>(names.size());
    std::vector<Dictionary> dictionaries(column_count);
    if (position < text.size()) {
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin() + position, text.end(), '\n')) + 1;
        ids.reserve(lines * column_count);
    }
    while (position < text.size()) {
        ++line;
        const auto [fields, next] = split_line(text, position, line, [&](unsigned int index, std::size_t offset,
                                                                         std::size_t length) {
            if (index < column_count) { ids.push_back(dictionaries[index].intern(text, offset, length)); }
        });
        if (fields != column_count) {
            const bool fewer = fields < column_count;
            throw std::invalid_argument(
                "line " + std::to_string(line) + " has " + std::to_string(fields) + " field(s), "
                + (fewer ? "fewer" : "more") + " than the " + std::to_string(column_count)
                + " columns of the header; every row needs one field per column"
                + (fewer ? " (write a missing value as an empty field)"
                         : " (the text has no quoting, so no field may contain a comma)"));
        }
        position = next;
        ++row_count;
        if (row_count % 4096 == 0 && Budget::out_of_memory()) {
            throw MemoryLimitExceeded("reading the text into fields took the process past the memory limit of "
                                      + std::to_string(Configuration::memory_limit) + " MiB (memory_limit) by line "
                                      + std::to_string(line) + "; raise memory_limit or fit fewer rows or columns");
        }
    }
    if (row_count == 0) { throw std::invalid_argument("the CSV text has a header line but no data rows"); }
    distinct.reserve(column_count);
    for (Dictionary& dictionary : dictionaries) { distinct.push_back(std::move(dictionary.values)); }
}
