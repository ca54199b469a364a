// libFuzzer target: the core, fed the fuzzer's bytes in the fuzzer's pieces, must give exactly
// the model's result: the same output bytes, and the same fault at the same line.
//
// Input layout: the first byte b says how many piece sizes follow (b % 16), which of the
// options' checks are on (b / 16 % 4: none, --strict, --check-order, both) and which of the
// kernels this processor runs reads (b / 64, modulo their number). Each of the piece-size
// bytes is a piece size, used in turn until the records run out: a byte s below 255 is a
// piece of s + 1 bytes, and 255 a piece of all the records that are left. With no piece size,
// all the records go in one piece. The rest of the input is the record stream. Only lines
// reduce::kBehind bytes after a piece's start and reduce::kReach before its end are read by
// the core's loops that look at many bytes at once, so large pieces matter as much as small.
// An input of an odd number of bytes, unless --check-order is on (which its keys would trip),
// has the core read a lead of runs of long counts first, in a piece of its own, after which
// its loops read long counts first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "reducer.hpp"
#include "sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t sizes = std::min<std::size_t>(data[0] % 16, size - 1);
    const unsigned options = data[0] / 16 % 4;
    const reduce::Checks checks{.strict = (options & 1) != 0, .order = (options & 2) != 0};
    const std::span<const reduce::Kernel* const> kernels = reduce::kernels();
    const reduce::Kernel& kernel = *kernels[data[0] / 64 % kernels.size()];
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < sizes; ++i)
        pieces.push_back(data[1 + i] == 255 ? size : std::size_t{data[1 + i]} + 1);
    if (pieces.empty()) pieces.push_back(size);
    const std::string_view records(reinterpret_cast<const char*>(data) + 1 + sizes,
                                   size - 1 - sizes);

    std::string out;
    char buffer[64];  // small, so that lines straddle and overflow it
    reduce::Sink sink(
        buffer,
        [](void* context, const char* bytes, std::size_t n) {
            static_cast<std::string*>(context)->append(bytes, n);
        },
        &out);
    static std::vector<char> keys(reduce::kKeyBuffers);  // one mapping for every input
    reduce::Reducer reducer(sink, checks, kernel, keys);
    std::string lead;
    if (size % 2 == 1 && !checks.order) {
        lead.assign(reduce::kBehind, '\n');
        for (int i = 100; i < 200; ++i)
            lead.append("lead").append(std::to_string(i)).append("\t123456\n");
        lead.append(reduce::kReach, '\n');
    }
    reduce::Fault fault = reducer.feed(lead);
    for (std::size_t at = 0, i = 0; !fault && at < records.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], records.size() - at);
        // A copy of exactly the piece, so that any read outside it is caught.
        const std::vector<char> piece(records.begin() + static_cast<std::ptrdiff_t>(at),
                                      records.begin() + static_cast<std::ptrdiff_t>(at + n));
        fault = reducer.feed(piece);
        at += n;
    }
    if (!fault) fault = reducer.finish();
    sink.flush();

    const reduce_test::Result expected = reduce_test::model(lead.append(records), checks);
    if (out != expected.out || !(fault == expected.fault)) std::abort();
    return 0;
}
