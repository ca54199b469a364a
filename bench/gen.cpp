// reduce-gen: writes deterministic benchmark input of a given shape to standard output.
//
//   reduce-gen SHAPE MEGABYTES
//
// words: keys of 2-12 letters in runs of about 25 records, small counts, a few negatives
//        and zeros;
// urls:  distinct URL-like keys of 30-60 bytes, 1-3 records each (much output), counts
//        of at most two characters;
// long:  keys of 1-10 KB, CRLF line ends and an extra field;
// spaced: words with a space before each count (`word<TAB> 12`), counts 1-99;
// crlf:  words with CR LF line ends;
// signed: words whose counts mostly carry a sign (`-3`, `+7`);
// longcount: words with counts of 10-17 digits, so that totals pass 32 bits (and stay
//        under 4.9e18, well inside 64);
// totals: words whose counts are totals passed on to be added again, of 1-6 digits, as
//        many of each length;
// fields: words with one to three further fields after the count: a short tag, a date
//        or a number (`word<TAB>3<TAB>x<TAB>2024-01-01`);
// midkeys: keys of 16-64 bytes (letters and digits joined by . _ - / :) in runs of about
//        25 records;
// mix:   runs of short or 16-64 byte keys whose every line is written its own way: tabs
//        before the key or several between key and count, spaces before the count, a
//        sign, 10-17 digits, further fields, CR LF;
// wordfreq: word<TAB>1 records as sorting the words of a text gives them: a vocabulary of
//        200,000 keys of 5-11 letters, in byte order, each in one run as long as its word
//        is frequent, by Zipf's law in a random order of rank (the most frequent a few
//        million records, a dozen over 100,000, most a handful); again with greater keys
//        if the size asks for more;
// Four shapes whose lines each open a new key, in runs of 1-3 records with counts of three
// digits (100-999), as much output as input:
// paths: URL-like keys of 30-60 bytes in byte order, a few sites' long common prefix and a
//        number of 13 digits that grows from run to run, so that a key shares most of its
//        bytes with the one before (`https://news.example.com/p/0000000004521/abc`);
// padcounts: keys of 2-12 letters, each count (1-99 here) after 1-3 bytes of spaces and
//        CRs, mixed anew on every line (`word<TAB> 16`, `word<TAB>\r 42`);
// midcounts: keys of 16-64 bytes of letters, digits and . _ - /;
// forms: short or 16-64 byte keys, every line written its own way: a leading tab (15%),
//        two tabs before the count (25%), a `+` (20%), one or two further fields (20%),
//        CR LF (25%);
// maxkey: keys of exactly 1 MiB, the longest reduce holds, 1-3 records each;
// widefield: records whose third field, ignored, is 256 MiB long.
// Sixteen bands of count lengths, named digitsN[-signed][-runs]: keys of 2-12 letters, each
// unlike the key before, and counts whose lengths are drawn evenly from a band (digits3:
// 1-3 digits, digits7: 4-7, digits12: 8-12, digits19: 13-19), in runs of 1-4 records, or of
// 100-999 with -runs. Without -signed no count has a sign, and each of a run's R counts is
// at most (2^63 - 1) / R, so that no total leaves int64: in runs of hundreds that leaves
// out the lengths above 16 or 17 digits, which no run of hundreds of positive counts can
// hold. With -signed 40% of the counts are negative and half the others carry a `+`, and a
// count whose sign would take its run's total out of range takes the other sign, which
// brings the total back towards zero; every length of the band is then drawn.
// words-sorted and mix-sorted: words and mix, each key led by five letters that number its
// run, so that the keys come in byte order, for options that check the order.
// Every shape is valid input: no count or total lies outside 64 bits. The same arguments
// always give the same bytes, and a shape's bytes do not change when shapes are added.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// splitmix64: small, fast, and the same everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

void letters(Random& r, std::string& s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) s += static_cast<char>('a' + r.below(26));
}

// Appends a small count: mostly 1-9, a few zeros and negatives, and (if wide) some up to 999.
void count(Random& r, bool wide, std::string& out) {
    const unsigned roll = r.below(100);
    if (roll < 3) {
        out += '0';
        return;
    }
    if (roll < 8) out += '-';
    const unsigned value = 1 + r.below(wide && roll >= 90 ? 999 : 9);
    char digits[8];
    out.append(digits, static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%u", value)));
}

// Appends value in decimal.
void decimal(std::uint64_t value, std::string& out) {
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::snprintf(
                           digits, sizeof digits, "%llu", static_cast<unsigned long long>(value))));
}

// Appends n random decimal digits, the first of them not 0.
void random_digits(Random& r, unsigned n, std::string& out) {
    out += static_cast<char>('1' + r.below(9));
    for (unsigned i = 1; i < n; ++i) out += static_cast<char>('0' + r.below(10));
}

// Appends a count of 10-17 digits, 1 in 20 of them negative. A run of at most 49 of them
// totals less than 49e17, inside the 64-bit range.
void long_count(Random& r, std::string& out) {
    if (r.below(20) == 0) out += '-';
    random_digits(r, 10 + r.below(8), out);
}

// Appends a count of 1-99 that mostly carries a sign: 40% `-`, 40% `+`, 20% none.
void signed_count(Random& r, std::string& out) {
    const unsigned roll = r.below(10);
    if (roll < 4) {
        out += '-';
    } else if (roll < 8) {
        out += '+';
    }
    decimal(1 + r.below(99), out);
}

// Appends one further field, tab first: a tag of 1-3 letters, a date, or a number.
void field(Random& r, std::string& out) {
    out += '\t';
    switch (r.below(3)) {
        case 0:
            letters(r, out, 1 + r.below(3));
            break;
        case 1: {
            char date[16];
            out.append(date,
                       static_cast<std::size_t>(std::snprintf(date, sizeof date, "2024-%02u-%02u",
                                                              1 + r.below(12), 1 + r.below(28))));
            break;
        }
        default:
            decimal(r.below(100000), out);
    }
}

// Makes key a key of 16-64 bytes: runs of letters, now and then a digit, joined by . _ - / :.
void mid_key(Random& r, std::string& key) {
    static const char kJoin[] = "._-/:";
    const unsigned length = 16 + r.below(49);
    while (key.size() < length) {
        letters(r, key, 1 + r.below(8));
        if (r.below(4) == 0) key += static_cast<char>('0' + r.below(10));
        key += kJoin[r.below(5)];
    }
    key.resize(length);
}

// Appends one record of the mix shape, each of its parts chosen anew: 1-3 tabs before the
// key (10%), 2-4 tabs after it (20%), 1-3 spaces before the count (1 in 6), a sign (40%),
// 10-17 digits (10%, else 1-99), 1-3 further fields (20%), CR LF (20%).
void mixed_record(Random& r, const std::string& key, std::string& out) {
    if (r.below(10) == 0) out.append(1 + r.below(3), '\t');
    out += key;
    out.append(r.below(5) == 0 ? 2 + r.below(3) : 1, '\t');
    if (r.below(6) == 0) out.append(1 + r.below(3), ' ');
    const unsigned sign = r.below(10);
    if (sign < 2) {
        out += '-';
    } else if (sign < 4) {
        out += '+';
    }
    if (r.below(10) == 0) {
        random_digits(r, 10 + r.below(8), out);
    } else {
        decimal(1 + r.below(99), out);
    }
    if (r.below(5) == 0) {
        for (unsigned n = 1 + r.below(3); n > 0; --n) field(r, out);
    }
    out += r.below(5) == 0 ? "\r\n" : "\n";
}

// Whether shape is the shape of that name.
bool is(const char* shape, const char* name) {
    return std::strcmp(shape, name) == 0;
}

// Appends a count of 100-999.
void three_digits(Random& r, std::string& out) {
    decimal(100 + r.below(900), out);
}

// Appends one key's run of 1-3 records of paths, padcounts, midcounts or forms; sequence
// numbers the keys of paths.
void new_key_run(Random& r, const char* shape, std::uint64_t& sequence, std::string& out) {
    static const char* const kSites[] = {
        "https://news.example.com/p/", "https://shop.example.org/item/", "http://example.net/a/b/",
        "https://cdn.example.com/static/img/"};
    std::string key;
    if (is(shape, "paths")) {
        sequence += 1 + r.below(5);
        key = kSites[sequence / 1000003 % 4];
        char number[16];
        std::snprintf(number, sizeof number, "%013llu", static_cast<unsigned long long>(sequence));
        key += number;
        const unsigned length = 30 + r.below(31);
        if (key.size() + 1 < length) {
            key += '/';
            letters(r, key, static_cast<unsigned>(length - key.size()));
        }
    } else if (is(shape, "padcounts")) {
        letters(r, key, 2 + r.below(11));
    } else if (is(shape, "midcounts") || r.below(10) < 3) {
        mid_key(r, key);
        if (is(shape, "midcounts")) std::replace(key.begin(), key.end(), ':', '/');
    } else {
        letters(r, key, 2 + r.below(11));
    }
    for (unsigned records = 1 + r.below(3); records > 0; --records) {
        if (is(shape, "forms")) {
            if (r.below(20) < 3) out += '\t';
            out.append(key).append(r.below(4) == 0 ? 2 : 1, '\t');
            if (r.below(5) == 0) out += '+';
            three_digits(r, out);
            if (r.below(5) == 0) {
                for (unsigned n = 1 + r.below(2); n > 0; --n) field(r, out);
            }
            out += r.below(4) == 0 ? "\r\n" : "\n";
            continue;
        }
        out.append(key).append(1, '\t');
        if (is(shape, "padcounts")) {
            for (unsigned n = 1 + r.below(3); n > 0; --n) out += r.below(3) == 0 ? '\r' : ' ';
            decimal(1 + r.below(99), out);
        } else {
            three_digits(r, out);
        }
        out += '\n';
    }
}

// Whether shape is one of the shapes built on words, written by worded_run.
bool worded(const char* shape) {
    return is(shape, "spaced") || is(shape, "crlf") || is(shape, "signed") ||
           is(shape, "longcount") || is(shape, "totals") || is(shape, "fields") ||
           is(shape, "midkeys") || is(shape, "mix");
}

// Appends one key's run of about 25 records (1-49) for a shape built on words: the key is
// 2-12 letters (or 16-64 bytes, for midkeys and 30% of mix's runs) after prefix, and each
// shape writes the records' counts and line ends its own way.
void worded_run(Random& r, const char* shape, const std::string& prefix, std::string& out) {
    std::string key = prefix;
    if (is(shape, "midkeys") || (is(shape, "mix") && r.below(10) < 3)) {
        mid_key(r, key);
    } else {
        letters(r, key, 2 + r.below(11));
    }
    const unsigned records = 1 + r.below(49);
    for (unsigned i = 0; i < records; ++i) {
        if (is(shape, "mix")) {
            mixed_record(r, key, out);
            continue;
        }
        out.append(key).append(1, '\t');
        if (is(shape, "spaced")) {
            out += ' ';
            decimal(1 + r.below(99), out);
        } else if (is(shape, "signed")) {
            signed_count(r, out);
        } else if (is(shape, "longcount")) {
            long_count(r, out);
        } else if (is(shape, "totals")) {
            random_digits(r, 1 + r.below(6), out);
        } else {
            count(r, true, out);
        }
        if (is(shape, "fields")) {
            for (unsigned n = 1 + r.below(3); n > 0; --n) field(r, out);
        }
        out += is(shape, "crlf") ? "\r\n" : "\n";
    }
}

// The word-frequency shape, one word's run at a time: the words of a vocabulary in byte
// order, each as often as its rank says.
class WordFrequencies {
  public:
    explicit WordFrequencies(std::uint64_t size) {
        double harmonic = 0;
        for (unsigned rank = 1; rank <= kWords; ++rank) harmonic += 1.0 / rank;
        // About 11 bytes a record: a key of 5-11 letters, a tab, a 1 and a line feed.
        most_ = static_cast<double>(size) / 11 / harmonic;
    }

    void run(Random& r, std::string& out) {
        std::string key(1, static_cast<char>('a' + sweep_ % 26));
        for (unsigned i = 0, n = word_; i < 4; ++i, n /= 26) key.insert(1, 1, 'a' + n % 26);
        letters(r, key, r.below(7));
        // Ranks in a fixed random order over the words: a multiplier prime to their number.
        const std::uint64_t rank = (std::uint64_t{word_} * 7919 + 13) % kWords + 1;
        const auto records = static_cast<std::uint64_t>(most_ / static_cast<double>(rank)) + 1;
        key += "\t1\n";
        for (std::uint64_t i = 0; i < records; ++i) out += key;
        if (++word_ == kWords) {
            word_ = 0;
            ++sweep_;
        }
    }

  private:
    static constexpr unsigned kWords = 200000;  // fewer than 26^4: four letters number them
    double most_;
    unsigned word_ = 0;
    unsigned sweep_ = 0;
};

// A band of count lengths: the shortest and longest counts, in digits, whether counts carry
// signs, and whether runs are hundreds of records long.
struct Band {
    unsigned fewest;
    unsigned most;
    bool sign;
    bool hundreds;
};

// The band that shape names (digitsN[-signed][-runs]), if it names one.
bool band_of(const char* shape, Band& band) {
    static const Band kBands[] = {
        {1, 3, false, false}, {4, 7, false, false}, {8, 12, false, false}, {13, 19, false, false}};
    for (const Band& b : kBands) {
        for (unsigned form = 0; form < 4; ++form) {
            std::string name = "digits" + std::to_string(b.most);
            if (form & 1) name += "-signed";
            if (form & 2) name += "-runs";
            if (name == shape) {
                band = {b.fewest, b.most, (form & 1) != 0, (form & 2) != 0};
                return true;
            }
        }
    }
    return false;
}

// The number of decimal digits of value, at least 1.
unsigned digits_of(std::uint64_t value) {
    unsigned n = 1;
    for (; value >= 10; value /= 10) ++n;
    return n;
}

// Appends one key's run of a band; previous is the key of the run before, which the new
// key must differ from, or the two runs would be one, and its total could leave the range.
void band_run(Random& r, const Band& band, std::string& previous, std::string& out) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::string key;
    do {
        key.clear();
        letters(r, key, 2 + r.below(11));
    } while (key == previous);
    previous = key;
    const unsigned records = band.hundreds ? 100 + r.below(900) : 1 + r.below(4);
    const std::uint64_t cap = band.sign ? kMax : kMax / records;
    const unsigned most = std::min(band.most, digits_of(cap));
    std::int64_t total = 0;  // within [-INT64_MAX, INT64_MAX] after every record
    for (unsigned i = 0; i < records; ++i) {
        const unsigned digits = band.fewest + r.below(most - band.fewest + 1);
        std::uint64_t low = 1;
        for (unsigned d = 1; d < digits; ++d) low *= 10;
        const std::uint64_t high = std::min(low * 10 - 1, cap);  // 10^19 fits in 64 bits
        const std::uint64_t magnitude = low + r.next() % (high - low + 1);
        out.append(key).append(1, '\t');
        if (band.sign) {
            bool negative = r.below(10) < 4;
            const bool plus = r.below(2) == 0;
            const auto room = static_cast<std::int64_t>(kMax - magnitude);
            if (negative ? total < -room : total > room) negative = !negative;
            const auto value = static_cast<std::int64_t>(magnitude);
            total += negative ? -value : value;
            if (negative) {
                out += '-';
            } else if (plus) {
                out += '+';
            }
        }
        decimal(magnitude, out);
        out += '\n';
    }
}

// Appends one key's run of records for the given shape, the key led by prefix.
void run(Random& r, const char* shape, const std::string& prefix, std::string& out) {
    if (worded(shape)) {
        worded_run(r, shape, prefix, out);
        return;
    }
    std::string key = prefix;
    unsigned records;
    const char* end = "\n";
    std::string extra;
    bool wide = true;
    if (std::strcmp(shape, "words") == 0) {
        letters(r, key, 2 + r.below(11));
        records = 1 + r.below(49);
    } else if (std::strcmp(shape, "urls") == 0) {
        key = "https://";
        letters(r, key, 3 + r.below(8));
        key += ".example/";
        const unsigned length = 30 + r.below(31);
        while (key.size() < length) {
            letters(r, key, 1 + r.below(8));
            key += '/';
        }
        key.resize(length);
        records = 1 + r.below(3);
        wide = false;  // keeps every line within 64 bytes, line feed included
    } else if (std::strcmp(shape, "maxkey") == 0) {
        letters(r, key, 1);
        key.resize(1 << 20, key[0]);
        records = 1 + r.below(3);
    } else if (std::strcmp(shape, "widefield") == 0) {
        letters(r, key, 8);
        records = 1;
        extra.assign(1, '\t');
        extra.append(std::size_t{256} << 20, 'w');
    } else {
        letters(r, key, 1024 + r.below(9 * 1024 + 1));
        records = 1 + r.below(4);
        end = "\r\n";
        extra = "\tnote";
    }
    for (unsigned i = 0; i < records; ++i) {
        out.append(key).append(1, '\t');
        count(r, wide, out);
        out.append(extra).append(end);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const char* const kShapes[] = {
        "words",     "urls",      "long",      "spaced",  "crlf",   "signed",
        "longcount", "totals",    "fields",    "midkeys", "mix",    "wordfreq",
        "paths",     "padcounts", "midcounts", "forms",   "maxkey", "widefield"};
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: reduce-gen words|urls|long|spaced|crlf|signed|longcount|totals|"
                     "fields|midkeys|mix|wordfreq|paths|padcounts|midcounts|forms|maxkey|"
                     "widefield|digits{3,7,12,19}[-signed][-runs]|words-sorted|mix-sorted "
                     "MEGABYTES\n");
        return 2;
    }
    // words-sorted and mix-sorted are words and mix with every key led by five letters that
    // number its run, so that keys come in byte order (for the first 26^5 runs, some 2 GB).
    std::string base = argv[1];
    const bool sorted = base == "words-sorted" || base == "mix-sorted";
    if (sorted) base.resize(base.size() - std::strlen("-sorted"));
    const char* shape = base.c_str();
    Band band{};
    const bool banded = band_of(shape, band);
    bool known = banded;
    for (const char* s : kShapes) known |= std::strcmp(shape, s) == 0;
    if (!known) {
        std::fprintf(stderr, "reduce-gen: unknown shape %s\n", shape);
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
    Random r{0x5eed};
    WordFrequencies words(size);
    std::uint64_t sequence = 0;
    std::uint64_t runs = 0;
    std::string previous;
    std::string prefix;
    std::string out;
    for (std::uint64_t written = 0; written < size;) {
        out.clear();
        while (out.size() < (1 << 20)) {
            if (banded) {
                band_run(r, band, previous, out);
            } else if (is(shape, "wordfreq")) {
                words.run(r, out);
            } else if (is(shape, "paths") || is(shape, "padcounts") || is(shape, "midcounts") ||
                       is(shape, "forms")) {
                new_key_run(r, shape, sequence, out);
            } else {
                if (sorted) {
                    prefix.assign(5, 'a');
                    for (std::uint64_t n = runs++, i = 5; i > 0; n /= 26) prefix[--i] += n % 26;
                }
                run(r, shape, prefix, out);
            }
        }
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
        written += out.size();
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
