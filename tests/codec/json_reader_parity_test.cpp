// Every file of the JSON fuzz corpora (the cases of the common JSON test
// suites: texts every parser takes, texts a strict parser refuses, texts
// whose reading is up to the parser) reads with the same verdict and the
// same Value through the one-pass reader as through the json-c tree reader,
// in buffer and in text form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "decode_arena.h"
#include "json_tree_reader.h"
#include "value_documents.h"
#include "value_notation.h"

namespace {

std::string Outcome(DecodeStatus status, const Value& value) {
    return std::to_string(static_cast<int>(status)) + " " + Notation(value);
}

std::string ReadOnePass(const char* data, int32_t length) {
    DecodeArena* arena = DecodeArena::Create(1024);
    Value value;
    DecodeStatus status;
    {
        ScopedDecodeArena scope(arena);
        status = FromBuffer(value, data, length, DocumentFormat::Json);
    }
    arena->Release();
    return Outcome(status, value);
}

std::string ReadThroughTree(const char* data, int32_t length) {
    Value value;
    const DecodeStatus status = ReadJsonTree(data, length, value);
    return Outcome(status, value);
}

TEST(JsonReaderParity, EveryCorpusFileReadsAsJsonCReadsIt) {
    int files = 0;
    for (const char* corpus : {"json_differential", "json_codec", "packet_dispatch"}) {
        const std::filesystem::path folder = std::filesystem::path(VESKA_FUZZ_CORPUS_DIR) / corpus;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(ReadOnePass(bytes.data(), static_cast<int32_t>(bytes.size())),
                      ReadThroughTree(bytes.data(), static_cast<int32_t>(bytes.size())));
            EXPECT_EQ(ReadOnePass(bytes.c_str(), -1), ReadThroughTree(bytes.c_str(), -1));
            ++files;
        }
    }
    ASSERT_GT(files, 0) << "no corpus under " << VESKA_FUZZ_CORPUS_DIR;
}

// The reader builds each value where it stays: below 128 KiB storage grows
// as elements come, from there each container's width is counted first.
// Texts on both sides of that length, whose containers open after their
// parent's storage has grown (or been reserved) several times, and whose
// repeated keys first hold containers, read as json-c reads them.
TEST(JsonReaderParity, WideAndNestedTextsOnBothSidesOfTheTwoPassLength) {
    auto item = [](size_t i) -> std::string {
        switch (i % 6) {
        case 0: return "{\"k" + std::to_string(i * 7919 % 1000) + "\": [" + std::to_string(i) + ", [], {}], \"a\": 1}";
        case 1: return std::string("[[], [[\"x\"]], {\"r\": {\"r\": [1]}, \"r\": 2}]");
        case 2: return "{\"d\": {\"in\": [1, 2]}, \"d\": [\"last\"], \"e\": [3], \"e\": {}}";
        case 3: return std::to_string(i) + ".5";
        case 4: return std::string("\"s\\u0000cut\"");
        default: return std::string("[]");
        }
    };
    for (const size_t size : {size_t{3000}, size_t{100} << 10, size_t{200} << 10}) {
        std::string array = "[";
        std::string object = "{";
        for (size_t i = 0; array.size() < size; ++i) {
            array += (i ? ", " : "") + item(i);
            // Keys out of order and repeated, the first value a container.
            object += (i ? ", \"m" : "\"m") + std::to_string(i * 7 % 4099) + "\": " + item(i);
        }
        array += "]";
        object += "}";
        for (const std::string& text : {array, object, "[" + object + ", " + array + "]"}) {
            SCOPED_TRACE(text.substr(0, 40) + "... of " + std::to_string(text.size()) + " bytes");
            EXPECT_EQ(ReadOnePass(text.data(), static_cast<int32_t>(text.size())),
                      ReadThroughTree(text.data(), static_cast<int32_t>(text.size())));
        }
    }
}

}  // namespace
