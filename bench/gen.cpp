// reduce-gen: writes deterministic benchmark input of a given shape to standard output.
//
//   reduce-gen words|urls|long|maxkey|widefield MEGABYTES
//
// words: keys of 2-12 letters in runs of about 25 records, small counts, a few negatives
//        and zeros;
// urls:  distinct URL-like keys of 30-60 bytes, 1-3 records each (much output), counts
//        of at most two characters;
// long:  keys of 1-10 KB, CRLF line ends and an extra field;
// maxkey: keys of exactly 1 MiB, the longest reduce holds, 1-3 records each;
// widefield: records whose third field, ignored, is 256 MiB long.
// The same arguments always give the same bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Appends one key's run of records for the given shape.
void run(Random& r, const char* shape, std::string& out) {
    std::string key;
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
    static const char* const kShapes[] = {"words", "urls", "long", "maxkey", "widefield"};
    if (argc != 3) {
        std::fprintf(stderr, "usage: reduce-gen words|urls|long|maxkey|widefield MEGABYTES\n");
        return 2;
    }
    const char* shape = argv[1];
    bool known = false;
    for (const char* s : kShapes) known |= std::strcmp(shape, s) == 0;
    if (!known) {
        std::fprintf(stderr, "reduce-gen: unknown shape %s\n", shape);
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
    Random r{0x5eed};
    std::string out;
    for (std::uint64_t written = 0; written < size;) {
        out.clear();
        while (out.size() < (1 << 20)) run(r, shape, out);
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
        written += out.size();
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
