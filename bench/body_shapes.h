// The shapes of JSON body that the decode and size-sweep benchmarks read:
// records, long strings, number arrays, an object of many keys, empty
// arrays and deep nesting. Each makes a text of at least the size asked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct BodyShape {
    const char* name;
    std::function<std::string(size_t)> make;
};

// Items joined by commas between open and close until the text reaches size.
inline std::string Fill(size_t size, const std::function<std::string(size_t)>& item, const char* open,
                        const char* close) {
    std::string text = open;
    for (size_t i = 0; text.size() < size; ++i) text += (i ? "," : "") + item(i);
    return text + close;
}

// The shapes; the deep one nests each number deepLevels arrays inside its
// outer array.
inline std::vector<BodyShape> BodyShapes(size_t deepLevels) {
    return {
        {"records", [](size_t n) { return Fill(n, [](size_t i) {
            return "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\",\"price\":" +
                   std::to_string(i % 1000) + ".25,\"ok\":true,\"tags\":[\"a\",\"b\"]}"; }, "[", "]"); }},
        {"strings", [](size_t n) { return Fill(n, [](size_t) { return "\"" + std::string(200, 's') + "\""; }, "[", "]"); }},
        {"numbers", [](size_t n) { return Fill(n, [](size_t i) { return std::to_string(i * 7919 % 1000000); }, "[", "]"); }},
        {"deep", [deepLevels](size_t n) { return Fill(n, [deepLevels](size_t i) {
            return std::string(deepLevels, '[') + std::to_string(i) + std::string(deepLevels, ']'); }, "[", "]"); }},
        {"many_keys", [](size_t n) { return Fill(n, [](size_t i) {
            return "\"k" + std::to_string(i) + "\":" + std::to_string(i); }, "{", "}"); }},
        {"empty_arrays", [](size_t n) { return Fill(n, [](size_t) { return std::string("[]"); }, "[", "]"); }},
    };
}

}  // namespace bench
