// JSON text to Value in one pass: RapidJSON's SAX Reader walks the text and
// the builder below makes the Value from its events, with no tree between.
//
// The verdicts and Values are json-c's (json_tree_reader.cpp), which is not
// strict: it also takes comments, single quotes, trailing commas, control
// characters in strings, literals in any case and more. RapidJSON runs
// strict, and every text it refuses goes to the json-c reader whole, so
// json-c decides everything outside strict JSON. What RapidJSON takes is
// read as json-c reads it:
// - numbers arrive as their text and are converted with json-c's calls
//   (strtoll / strtoull, clamped at the 64-bit range, or strtod), so every
//   integer, wide integer and float gets json-c's value;
// - strings, and keys, end at their first zero byte; a repeated key keeps
//   its last value;
// - {} and [] read as Null;
// - nesting is bounded as json-c's default tokener bounds it: a value may
//   begin at most 31 containers deep; a 32nd container may open and close
//   empty, and a value beginning in it is too deep. RapidJSON reports a
//   value when it has read all of it, so a value that starts in such a
//   container but is malformed ends the read with an error: such texts go
//   to json-c, which calls them too deep;
// - the first complete value wins and the rest of the text is not read
//   (but a comment after it goes to json-c, which reads on through it);
// - a string in which RapidJSON decoded a lone surrogate escape goes to
//   json-c, which writes such an escape as U+FFFD;
// - a scalar root (json-c reads on past where RapidJSON stops: "02", and
//   its verdict on a number at the buffer's end depends on how it sees the
//   end), and a counted buffer with a zero byte in it, go to json-c too.
//
// The builder keeps the values of the open containers on one stack and the
// keys of the open objects in one text, so a container is made once, at its
// end, at its final size: its elements moved into storage of exactly their
// count, its members sorted by key (stably, so the last of a repeated key
// is applied last) and appended in order. Arrays and Strings go into the
// caller's decode arena when one is open. The stacks, and the reader's own,
// are kept from decode to decode (one spare set, taken and given back
// atomically) so a stream of documents allocates nothing for them.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "c_locale_scope.h"
#include "json_codec.h"
#include "json_tree_reader.h"

namespace {

// RapidJSON's memory for its own stack, from the C heap; a failure throws
// std::bad_alloc (RapidJSON's own allocator would hand it a null pointer).
class ThrowingAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
        void* memory = std::malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    void* Realloc(void* original, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        void* memory = std::realloc(original, newSize);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    static void Free(void* memory) { std::free(memory); }
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator>;

// json-c's default tokener (depth 32) takes values at most this many
// containers deep.
constexpr size_t kMostOpenContainers = 31;

// The bytes of a string up to its first zero byte.
std::string_view UpToZero(const char* text, size_t length) {
    const void* zero = std::memchr(text, '\0', length);
    return std::string_view(text, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length);
}

// A number as json-c makes it: text without '.', 'e' or 'E' is an integer
// (strtoll for a leading '-', else strtoull; out of range clamps), read as
// an Integer within 32 bits and as the Number of its 64-bit value beyond;
// any other text is strtod's double. text is NUL-terminated.
Value NumberValue(const char* text, size_t length) {
    if (std::memchr(text, '.', length) == nullptr && std::memchr(text, 'e', length) == nullptr &&
        std::memchr(text, 'E', length) == nullptr) {
        if (text[0] == '-') {
            const long long number = std::strtoll(text, nullptr, 10);
            if (number >= INT32_MIN) return Value(static_cast<int32_t>(number));
            return Value(static_cast<double>(number));
        }
        const unsigned long long number = std::strtoull(text, nullptr, 10);
        if (number <= INT32_MAX) return Value(static_cast<int32_t>(number));
        // json-c gives a 64-bit integer's double through int64 below
        // INT64_MAX and through uint64 above it: both are the exact value.
        return Value(static_cast<double>(number));
    }
    return Value(std::strtod(text, nullptr));
}

// The working memory of one decode, reused by the next.
struct BuildStacks {
    Reader reader;
    std::vector<Value> values;     // the values of the open containers, in text order
    std::string keyText;           // the keys of the open objects, one after another
    struct Key {
        size_t offset;
        size_t length;
    };
    std::vector<Key> keys;         // one per member value of an open object
    std::vector<uint32_t> order;   // a closing object's members, sorted by key
    std::string number;            // a number's text, NUL-terminated

    // Back to empty; memory beyond what a document of some MiB needs is
    // given back, so one huge document does not pin its stacks for good.
    void Reset() {
        values.clear();
        keyText.clear();
        keys.clear();
        order.clear();
        constexpr size_t kKeptValues = size_t{1} << 16;
        if (values.capacity() > kKeptValues) std::vector<Value>().swap(values);
        if (keyText.capacity() > kKeptValues * 16) std::string().swap(keyText);
        if (keys.capacity() > kKeptValues) std::vector<Key>().swap(keys);
        if (order.capacity() > kKeptValues) std::vector<uint32_t>().swap(order);
        if (number.capacity() > 4096) std::string().swap(number);
    }
};

class StacksCache {
public:
    ~StacksCache() { delete spare_.exchange(nullptr); }
    BuildStacks* Take() {
        BuildStacks* stacks = spare_.exchange(nullptr);
        return stacks != nullptr ? stacks : new BuildStacks();
    }
    void Give(BuildStacks* stacks) {
        stacks->Reset();
        delete spare_.exchange(stacks);
    }

private:
    std::atomic<BuildStacks*> spare_{nullptr};
};

StacksCache& Stacks() {
    static StacksCache cache;
    return cache;
}

// The SAX handler: each event pushes a value, or closes a container.
class ValueBuilder {
public:
    explicit ValueBuilder(BuildStacks& stacks) : s_(stacks) {}

    bool tooDeep = false;
    bool handToJsonC = false;  // a string that json-c reads otherwise
    bool scalarRoot = false;   // the root was a scalar (no container opened)

    bool Null() { return Push(Value()); }
    bool Bool(bool value) { return Push(Value(value)); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        s_.number.assign(text, length);
        return Push(NumberValue(s_.number.c_str(), length));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view bytes = UpToZero(text, length);
        if (HoldsSurrogate(bytes)) return HandOver();
        return Push(Value(bytes.data(), bytes.size()));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view bytes = UpToZero(text, length);
        if (HoldsSurrogate(bytes)) return HandOver();
        s_.keys.push_back(BuildStacks::Key{s_.keyText.size(), bytes.size()});
        s_.keyText.append(bytes);
        return true;
    }
    bool StartObject() { return Open(); }
    bool StartArray() { return Open(); }
    bool EndArray(rapidjson::SizeType count) {
        --open_;
        const size_t first = s_.values.size() - count;
        Value array;
        if (count > 0) {
            Value::IndexedPart& elements = array.MakeArray();
            elements.reserve(count);
            for (size_t i = first; i < s_.values.size(); ++i) elements.push_back(std::move(s_.values[i]));
        }
        s_.values.resize(first);
        s_.values.push_back(std::move(array));
        return true;
    }
    bool EndObject(rapidjson::SizeType count) {
        --open_;
        const size_t first = s_.values.size() - count;
        const size_t firstKey = s_.keys.size() - count;
        Value object;
        if (count > 0) {
            const BuildStacks::Key* keys = s_.keys.data() + firstKey;
            const char* text = s_.keyText.data();
            auto name = [&](uint32_t i) { return std::string_view(text + keys[i].offset, keys[i].length); };
            s_.order.resize(count);
            for (uint32_t i = 0; i < count; ++i) s_.order[i] = i;
            std::stable_sort(s_.order.begin(), s_.order.end(),
                             [&, less = Value::KeyOrder()](uint32_t a, uint32_t b) { return less(name(a), name(b)); });
            object.ReserveMembers(count);
            for (const uint32_t i : s_.order) object.Member(name(i)) = std::move(s_.values[first + i]);
            s_.keyText.resize(keys[0].offset);
        }
        s_.keys.resize(firstKey);
        s_.values.resize(first);
        s_.values.push_back(std::move(object));
        return true;
    }
    // With numbers read as text these never come; present for the Handler
    // concept.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

private:
    // RapidJSON writes an escaped lone low surrogate (\uDC00) as its
    // three-byte form, where json-c writes U+FFFD; the same bytes written
    // raw pass through both alike. Such strings are left to json-c.
    static bool HoldsSurrogate(std::string_view bytes) {
        for (size_t i = 0; (i = bytes.find('\xED', i)) != std::string_view::npos; ++i) {
            if (i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) return true;
        }
        return false;
    }
    bool HandOver() {
        handToJsonC = true;
        return false;
    }
    bool Push(Value&& value) {
        if (open_ == 0) scalarRoot = true;
        if (open_ > kMostOpenContainers) return TooDeep();
        s_.values.push_back(std::move(value));
        return true;
    }
    // json-c's bound: a value may begin at most kMostOpenContainers
    // containers deep. A container one level deeper may still open, and
    // close empty (or, an object, hold keys), but a value beginning in it
    // is refused as too deep, whatever follows.
    bool Open() {
        if (open_ > kMostOpenContainers) return TooDeep();
        ++open_;
        return true;
    }
    bool TooDeep() {
        tooDeep = true;
        return false;
    }

    BuildStacks& s_;
    size_t open_ = 0;
};

// json-c goes on after the root through white space and comments, and
// refuses a comment left open there; RapidJSON stops at the root's end.
bool CommentFollows(const char* data, size_t position, size_t length) {
    while (position < length && std::isspace(static_cast<unsigned char>(data[position]))) ++position;
    return position < length && data[position] == '/';
}

constexpr unsigned kReadFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// The one pass; Ok with the root in out, or the verdict to give, or
// NotDocument meaning "json-c decides" (handed is then true).
DecodeStatus ReadInOnePass(BuildStacks& stacks, const char* data, size_t length, Value& out,
                           bool& handed) {
    handed = false;
    rapidjson::MemoryStream stream(data, length);
    ValueBuilder builder(stacks);
    const rapidjson::ParseResult result = stacks.reader.Parse<kReadFlags>(stream, builder);
    if (builder.tooDeep) return DecodeStatus::TooDeep;
    if (result.IsError() || stacks.values.size() != 1 ||
        builder.scalarRoot || CommentFollows(data, stream.Tell(), length)) {
        handed = true;
        return DecodeStatus::NotDocument;
    }
    out = std::move(stacks.values.front());
    return DecodeStatus::Ok;
}

}  // namespace

JsonCodec& JsonCodec::Instance() {
    static JsonCodec instance;
    return instance;
}

Value JsonCodec::Decode(const std::string& text, DecodeStatus* status) const {
    return Decode(text.c_str(), -1, status);
}

Value JsonCodec::Decode(const char* data, int32_t length, DecodeStatus* status) const {
    Value result;
    const DecodeStatus outcome = Parse(data, length, result);
    if (status != nullptr) *status = outcome;
    return result;
}

DecodeStatus JsonCodec::Parse(const char* data, int32_t length, Value& out) const {
    if (data == nullptr || length < -1) return DecodeStatus::NotDocument;
    const bool counted = length != -1;
    const size_t size = counted ? static_cast<size_t>(length) : std::strlen(data);
    // A zero byte inside a counted buffer ends the text as json-c sees it.
    if (counted && std::memchr(data, '\0', size) != nullptr) return ReadJsonTree(data, length, out);
    DecodeStatus status;
    bool handed = false;
    BuildStacks* stacks = nullptr;
    try {
        stacks = Stacks().Take();
        CLocaleScope inC;
        status = ReadInOnePass(*stacks, data, size, out, handed);
    } catch (const std::bad_alloc&) {
        out.Clear();
        status = DecodeStatus::OutOfMemory;
    }
    if (stacks != nullptr) Stacks().Give(stacks);
    if (handed) return ReadJsonTree(data, length, out);
    return status;
}
