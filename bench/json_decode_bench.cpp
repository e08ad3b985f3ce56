// JSON text to Value: the one-pass reader against the json-c tree reader in
// the same run, per shape (records, strings, number arrays, empty arrays,
// deep nesting at the bound) and size (100 B to 16 MiB), each inside a
// decode arena as the dispatch runs it. Prints ns per byte of each, their
// ratio (tree / one pass: above 1 is faster), the median of interleaved
// rounds; then the peak resident memory that reading one 16 MiB document of
// each shape adds, measured in a child process per reader whose heap gave
// back its free memory and whose peak was reset first.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "body_shapes.h"
#include "decode_arena.h"
#include "json_tree_reader.h"
#include "value_documents.h"

namespace {

// The body is nested in the document at the depth the dispatch reads it.
const std::vector<bench::BodyShape> kShapes = bench::BodyShapes(29);

using Reader = DecodeStatus (*)(const std::string&, Value&);
DecodeStatus OnePass(const std::string& text, Value& out) {
    return FromBuffer(out, text.data(), static_cast<int32_t>(text.size()), DocumentFormat::Json);
}
DecodeStatus Tree(const std::string& text, Value& out) {
    return ReadJsonTree(text.data(), static_cast<int32_t>(text.size()), out);
}

double NanosecondsPerByte(Reader read, const std::string& text) {
    const size_t repeat = std::max<size_t>(1, (size_t{8} << 20) / text.size());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < repeat; ++i) {
        DecodeArena* arena = DecodeArena::Create(std::min(text.size() * 4 + 1024, size_t{1} << 20));
        {
            Value value;
            {
                ScopedDecodeArena scope(arena);
                if (read(text, value) != DecodeStatus::Ok) std::abort();
            }
            arena->Release();
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(repeat * text.size());
}

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// The peak resident memory one read adds, in a child whose peak is reset
// (clear_refs) to what it holds before the read.
double PeakAdded(Reader reader, const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Free memory the heap still holds would take the read's first
        // allocations without raising the resident size: given back first.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("VmRSS:");
        {
            DecodeArena* arena = DecodeArena::Create(std::min(text.size() * 4 + 1024, size_t{1} << 20));
            Value value;
            {
                ScopedDecodeArena scope(arena);
                reader(text, value);
            }
            arena->Release();
        }
        const long added = StatusKiB("VmHWM:") - before;
        (void)!write(fds[1], &added, sizeof added);
        _exit(0);
    }
    close(fds[1]);
    long added = -1;
    if (::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return static_cast<double>(added) * 1024.0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const size_t sizes[] = {100, 1024, 41 * 1024, 100 * 1024, 1 << 20, 16 << 20};
    std::printf("json_decode_bench: median of %d interleaved rounds, ns per byte\n", rounds);
    std::printf("%-20s %10s %10s %10s %8s\n", "shape", "bytes", "json-c", "one pass", "ratio");
    for (const bench::BodyShape& shape : kShapes) {
        for (const size_t size : sizes) {
            const std::string text = shape.make(size);
            std::vector<double> tree, onePass;
            for (int r = 0; r < rounds; ++r) {
                tree.push_back(NanosecondsPerByte(Tree, text));
                onePass.push_back(NanosecondsPerByte(OnePass, text));
            }
            const double t = Median(tree), o = Median(onePass);
            std::printf("%-20s %10zu %10.2f %10.2f %8.2f\n", shape.name, text.size(), t, o, t / o);
        }
    }
    std::printf("\npeak resident memory added by one 16 MiB document, in multiples of its size\n");
    std::printf("%-20s %10s %10s\n", "shape", "json-c", "one pass");
    for (const bench::BodyShape& shape : kShapes) {
        const std::string text = shape.make(16 << 20);
        const double size = static_cast<double>(text.size());
        std::printf("%-20s %10.1f %10.1f\n", shape.name, PeakAdded(Tree, text) / size, PeakAdded(OnePass, text) / size);
    }
    return 0;
}
