/*
 * Computes the output and the fault that an input should give, by summing the counts of
 * neighbouring lines that share a key. Each line is cut into fields, its count converted, and its
 * total held until a different key or the end of input emits it. A fault returns at once, so the
 * output then holds only the groups closed before it.
 */
#include "model.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace reduce_test {

namespace {

using reduce::Fault;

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
    while (i < text.size() && std::string_view(" \v\f\r").find(text[i]) != std::string_view::npos)
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Leading zeros are dropped so that length can stand for size below: "007" becomes "7",
        // and "000" becomes empty, which counts as 0.
        if (!digits.empty() || text[i] != '0') digits += text[i];
    }
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return false;
    const unsigned long long magnitude = digits.empty() ? 0 : std::stoull(digits);
    // Negating while unsigned lets 9223372036854775808 become the lowest int64, which has no
    // positive counterpart.
    count =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

void emit(std::string& out, const std::string& key, std::int64_t total) {
    // The zero test also keeps the empty group that model starts with from being written.
    if (total != 0) out += key + '\t' + std::to_string(total) + '\n';
}

}  // namespace

Result model(std::string_view input) {
    Result r;
    std::string group;
    std::int64_t total = 0;
    std::uint64_t line = 0;
    while (!input.empty()) {
        const std::size_t feed = input.find('\n');
        std::string_view text = input.substr(0, feed);
        // Without a last line feed, feed + 1 would wrap to 0 and the loop would never end.
        input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
        ++line;

        text = text.substr(0, text.find('\0'));
        std::size_t pos = 0;
        std::string_view key;
        // A line without a key is counted but leaves the group open.
        if (!next_field(text, pos, key)) continue;
        if (key.size() > reduce::kMaxKey) {
            r.fault = {Fault::Kind::KeyLength, line};
            return r;
        }
        std::string_view count_text;
        // Without a second field count_text stays empty, which converts to 0.
        next_field(text, pos, count_text);
        std::int64_t count = 0;
        if (!convert(count_text, count)) {
            r.fault = {Fault::Kind::CountRange, line};
            return r;
        }
        if (key != group) {
            emit(r.out, group, total);
            group = key;
            total = 0;
        }
        // Every partial sum must fit: the highest int64, then 1, then -1 faults at the 1.
        if (__builtin_add_overflow(total, count, &total)) {
            r.fault = {Fault::Kind::TotalRange, line};
            return r;
        }
    }
    emit(r.out, group, total);
    return r;
}

}  // namespace reduce_test
