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

}  // namespace
