#include "model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace reduce_test {

namespace {

using reduce::Fault;

constexpr std::string_view kSpace = " \v\f\r";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first field of text at or after pos, fields being separated by runs of tabs.
// Returns false if there is none; pos moves past the field.
bool next_field(std::string_view text, std::size_t& pos, std::string_view& field) {
    const std::size_t begin = text.find_first_not_of('\t', pos);
    if (begin == std::string_view::npos) return false;
    const std::size_t end = std::min(text.find('\t', begin), text.size());
    field = text.substr(begin, end - begin);
    pos = end;
    return true;
}

// Converts count text: white space, an optional sign, digits; the rest is ignored.
// Returns false if the value lies outside the int64 range.
bool convert(std::string_view text, std::int64_t& count) {
    std::size_t i = 0;
    while (i < text.size() && kSpace.find(text[i]) != std::string_view::npos) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!digits.empty() || text[i] != '0') digits += text[i];
    }
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return false;
    const unsigned long long magnitude = digits.empty() ? 0 : std::stoull(digits);
    count =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// What --strict finds in a line that is not empty, read from its start: a fault (a key too
// long, a count out of range, or a malformed record), or none, with the key and count text.
Fault::Kind strictly(std::string_view text, std::string_view& key, std::string_view& count) {
    if (text[0] == '\t' || text[0] == '\0') return Fault::Kind::Malformed;
    const std::size_t key_end =
        std::min(text.find_first_of(std::string_view("\t\0", 2)), text.size());
    key = text.substr(0, key_end);
    if (key.size() > reduce::kMaxKey) return Fault::Kind::KeyLength;
    if (key_end == text.size() || text[key_end] != '\t') return Fault::Kind::Malformed;
    std::size_t i = key_end + 1;
    while (i < text.size() && kSpace.find(text[i]) != std::string_view::npos) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits) return Fault::Kind::Malformed;
    count = text.substr(key_end + 1, i - key_end - 1);
    std::int64_t value;
    if (!convert(count, value)) return Fault::Kind::CountRange;
    const std::string_view rest = text.substr(i);
    if (!rest.empty() && rest != "\r" && rest[0] != '\t') return Fault::Kind::Malformed;
    return Fault::Kind::None;
}

// Whether key b sorts after key a as LC_ALL=C sort orders lines that begin with them: each
// followed by its tab, byte by byte as unsigned bytes.
bool after(std::string_view b, std::string_view a) {
    const std::string line_b = std::string(b) + '\t', line_a = std::string(a) + '\t';
    return std::memcmp(line_b.data(), line_a.data(), std::min(line_a.size(), line_b.size())) > 0;
}

void emit(std::string& out, const std::string& key, std::int64_t total) {
    // The zero test also keeps the empty group that model starts with from being written.
    if (total != 0) out += key + '\t' + std::to_string(total) + '\n';
}

}  // namespace

Result model(std::string_view input, reduce::Checks checks) {
    Result r;
    std::string group;
    std::int64_t total = 0;
    std::uint64_t line = 0;
    const auto fail = [&](Fault::Kind kind) {
        r.fault = {kind, line};
        return r;
    };
    while (!input.empty()) {
        const std::size_t feed = input.find('\n');
        std::string_view text = input.substr(0, feed);
        input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
        ++line;

        std::string_view key, count_text;
        if (checks.strict) {
            if (text.empty()) continue;
            if (const Fault::Kind kind = strictly(text, key, count_text); kind != Fault::Kind::None)
                return fail(kind);
        } else {
            text = text.substr(0, text.find('\0'));
            std::size_t pos = 0;
            if (!next_field(text, pos, key)) continue;
            if (key.size() > reduce::kMaxKey) return fail(Fault::Kind::KeyLength);
            next_field(text, pos, count_text);
        }
        std::int64_t count = 0;
        if (!convert(count_text, count)) return fail(Fault::Kind::CountRange);
        if (key != group) {
            if (checks.order && !group.empty() && !after(key, group))
                return fail(Fault::Kind::KeyOrder);
            emit(r.out, group, total);
            group = key;
            total = 0;
        }
        if (__builtin_add_overflow(total, count, &total)) return fail(Fault::Kind::TotalRange);
    }
    emit(r.out, group, total);
    return r;
}

}  // namespace reduce_test
