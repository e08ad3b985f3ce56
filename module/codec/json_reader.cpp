// JSON text to Value with no tree between: RapidJSON's SAX Reader walks the
// text and the builder below makes the Value from its events.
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
//   its last value (its member is found again and the value replaced);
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
// The Value is built in place: each value is made where it stays, and no
// stack of values is kept beside the tree. Long texts dense in values
// (Crowded) are read twice. The first pass (WidthPass, RapidJSON reading in situ
// over a stream that drops what it would write, so strings and numbers are
// not copied) gives the verdict on structure and depth, and the width of
// every container that holds anything, in the order its first element or
// member begins; the second (TreePass) reads the same events and, at that
// same point of each container, reserves its elements' storage (arrays)
// or its members' room (objects) of exactly that width, so the decode's
// peak is the tree, the text and four bytes per non-empty container.
// Other texts are read once, storage growing as elements come (its slack
// is small beside such a text, and a first pass would cost more time than
// it saves memory). Invariants: each open container is reached by a pointer that
// stays valid while it is open (the root, a member, which never moves, or
// the last element of its parent array, which grows only after it has
// closed); both passes see the same events, so the widths are consumed in
// the order they were recorded; strings that json-c reads otherwise are
// caught by the second pass, which then clears what it built and hands the
// text over. Arrays and Strings go into the caller's decode arena when one
// is open. The reader and the widths are kept from decode to decode (one
// spare set, taken and given back atomically) so a stream of documents
// allocates nothing for them.
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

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
class TextStream;
class CountingStream;
}  // namespace

namespace rapidjson {
template <>
struct StreamTraits<TextStream> {
    enum { copyOptimization = 1 };
};
template <>
struct StreamTraits<CountingStream> {
    enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace {

// RapidJSON's memory for its own stack, from the C heap; a failure throws
// std::bad_alloc (RapidJSON's own allocator would hand it a null pointer).
class ThrowingAllocator {
public:
    // RapidJSON's Allocator concept; the reader's stack never reads it.
    [[maybe_unused]] static const bool kNeedFree = true;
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

// The text as the reader takes it: length bytes, then '\0' as RapidJSON's
// end. The reader works on a copy of it held in registers (the
// StreamTraits above) and writes the copy back when done.
class TextStream {
public:
    using Ch = char;
    TextStream(const char* data, size_t length) : next_(data), begin_(data), end_(data + length) {}
    Ch Peek() const { return next_ == end_ ? '\0' : *next_; }
    Ch Take() { return next_ == end_ ? '\0' : *next_++; }
    size_t Tell() const { return static_cast<size_t>(next_ - begin_); }
    // RapidJSON compiles its in-situ steps for every stream; only the
    // first pass takes them (CountingStream).
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const char* next_;
    const char* begin_;
    const char* end_;
};

// The text for the first pass, which reads it in situ: RapidJSON then hands
// over numbers and strings where they lie instead of copying them to its
// stack, and what it would write back (the strings unescaped) is dropped.
// The handler of that pass looks at neither.
class CountingStream : public TextStream {
public:
    using TextStream::TextStream;
    size_t PutEnd(Ch*) { return 1; }  // every string as empty
};

// json-c's default tokener (depth 32) takes values at most this many
// containers deep.
constexpr size_t kMostOpenContainers = 31;

// Short strings are searched in line, longer ones with memchr.
constexpr size_t kShortString = 32;

// The bytes of a string up to its first zero byte.
std::string_view UpToZero(const char* text, size_t length) {
    if (length < kShortString) {
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '\0') return std::string_view(text, i);
        }
        return std::string_view(text, length);
    }
    const void* zero = std::memchr(text, '\0', length);
    return std::string_view(text, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length);
}

// A number as json-c makes it: text without '.', 'e' or 'E' is an integer
// (strtoll for a leading '-', else strtoull; out of range clamps), read as
// an Integer within 32 bits and as the Number of its 64-bit value beyond;
// any other text is strtod's double. text is NUL-terminated, and is a
// number of JSON's grammar (the reader checked it): an integer's text is
// digits after an optional '-', and nine digits always fit in 32 bits, so
// those, the common case, are read in line without a call.
Value NumberValue(const char* text, size_t length) {
    bool integer = true;
    for (size_t i = 0; i < length && integer; ++i) integer = text[i] != '.' && text[i] != 'e' && text[i] != 'E';
    if (integer) {
        const bool negative = text[0] == '-';
        if (length - negative <= 9) {
            int32_t number = 0;
            for (size_t i = negative; i < length; ++i) number = number * 10 + (text[i] - '0');
            return Value(negative ? -number : number);
        }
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
struct ReadStacks {
    Reader reader;
    std::vector<uint32_t> widths;  // see WidthPass

    // Back to empty; memory beyond what a document of some MiB needs is
    // given back, so one huge document does not pin it for good.
    void Reset() {
        widths.clear();
        if (widths.capacity() > (size_t{1} << 18)) std::vector<uint32_t>().swap(widths);
    }
};

class StacksCache {
public:
    ~StacksCache() { delete spare_.exchange(nullptr); }
    ReadStacks* Take() {
        ReadStacks* stacks = spare_.exchange(nullptr);
        return stacks != nullptr ? stacks : new ReadStacks();
    }
    void Give(ReadStacks* stacks) {
        stacks->Reset();
        delete spare_.exchange(stacks);
    }

private:
    std::atomic<ReadStacks*> spare_{nullptr};
};

StacksCache& Stacks() {
    static StacksCache cache;
    return cache;
}

// What the passes refuse as json-c reads it: a value beginning too deep, a
// scalar root, and (in the second pass, the one that sees the strings'
// bytes) a string that json-c writes otherwise. Each event handler of a
// pass calls these first.
class TextRules {
public:
    bool tooDeep = false;
    bool handToJsonC = false;  // json-c decides (a scalar root, a string it reads otherwise)

    // With numbers read as text these never come; present for the Handler
    // concept of both passes.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

protected:
    // A value begins, open_ containers deep. json-c's bound: a value may
    // begin at most kMostOpenContainers containers deep. A container one
    // level deeper may still open, and close empty (or, an object, hold
    // keys), but a value beginning in it is refused as too deep, whatever
    // follows.
    bool ValueBegins(bool scalar) {
        if (open_ == 0 && scalar) return HandOver();
        if (open_ > kMostOpenContainers) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    // RapidJSON writes an escaped lone low surrogate (\uDC00) as its
    // three-byte form, where json-c writes U+FFFD; the same bytes written
    // raw pass through both alike. Such strings are left to json-c.
    bool Readable(std::string_view bytes) {
        auto surrogate = [&](size_t i) {
            return i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0xA0;
        };
        if (bytes.size() < kShortString) {
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] == '\xED' && surrogate(i)) return HandOver();
            }
            return true;
        }
        for (size_t i = 0; (i = bytes.find('\xED', i)) != std::string_view::npos; ++i) {
            if (surrogate(i)) return HandOver();
        }
        return true;
    }
    bool HandOver() {
        handToJsonC = true;
        return false;
    }

    size_t open_ = 0;  // containers open around the next event
};

// The first pass: the verdict on the text's structure and depth, and the
// width of every container that holds anything (its elements, or its
// members counting repeated keys), in the order in which their first
// element or member begins. Empty containers, which read as Null, take no
// entry.
class WidthPass : public TextRules {
public:
    explicit WidthPass(std::vector<uint32_t>& widths) : widths_(widths) {}

    bool Null() { return Scalar(); }
    bool Bool(bool) { return Scalar(); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(); }
    bool String(const char*, rapidjson::SizeType, bool) { return Scalar(); }
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
    bool StartObject() { return Open(); }
    bool StartArray() { return Open(); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    bool Scalar() {
        if (!ValueBegins(true)) return false;
        Count();
        return true;
    }
    bool Open() {
        if (!ValueBegins(false)) return false;
        Count();
        containers_[open_++].width = 0;
        return true;
    }
    bool Close() {
        const OpenContainer& container = containers_[--open_];
        if (container.width != 0) widths_[container.entry] = container.width;
        return true;
    }
    // One more value in the innermost open container; its first takes the
    // container's entry.
    void Count() {
        if (open_ == 0) return;
        OpenContainer& container = containers_[open_ - 1];
        if (container.width++ == 0) {
            container.entry = widths_.size();
            widths_.push_back(0);
        }
    }

    struct OpenContainer {
        size_t entry;    // in widths_, once width is not 0
        uint32_t width;
    };
    std::vector<uint32_t>& widths_;
    OpenContainer containers_[kMostOpenContainers + 1];
};

// The second pass: the Value, each value placed where it stays. An array
// reserves its elements' storage, an object its members' room, when its
// first element or key comes, from the next entry of the widths (none when
// no first pass ran: storage then grows as elements come). Each open
// container is reached through a pointer that stays valid while it is
// open: the root, a member (members never move) or the last element of its
// parent array, whose storage grows, if at all, only when another element
// is added, after this one has closed.
class TreePass : public TextRules {
public:
    TreePass(const std::vector<uint32_t>& widths, Value& root) : widths_(widths), root_(root) {}

    bool Null() { return Scalar(Value()); }
    bool Bool(bool value) { return Scalar(Value(value)); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        if (!ValueBegins(true)) return false;
        // Read without in-situ, RapidJSON hands a number over as a copy
        // on its stack with a zero byte after it.
        return Place(NumberValue(text, length));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view bytes = UpToZero(text, length);
        if (!Readable(bytes) || !ValueBegins(true)) return false;
        return Place(Value(bytes.data(), bytes.size()));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view bytes = UpToZero(text, length);
        if (!Readable(bytes)) return false;
        Frame& object = frames_[open_ - 1];
        if (!object.sized) {
            object.container->ReserveMembers(NextWidth());
            object.sized = true;
        }
        // A repeated key finds its member: the value read next replaces
        // the earlier one. Past the first kSearchedKeys keys of an object,
        // keys are appended without a search (a wide object's keys would
        // each cost a search and an insertion out of order), and the
        // object is put in order, keeping the last of a repeated key, when
        // it closes.
        if (object.keys < kSearchedKeys) {
            ++object.keys;
            object.member = &object.container->Member(bytes);
        } else {
            object.appended = true;
            object.member = &object.container->AppendMember(bytes);
        }
        return true;
    }
    bool StartObject() { return Open(true); }
    bool StartArray() { return Open(false); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    struct Frame {
        Value* container;
        Value* member;                   // an object's member whose key came last
        Value::IndexedPart* elements;    // an array's, once its first element came
        bool object;
        bool sized;                      // an object's room made
        bool appended;                   // an object's members appended out of order
        uint32_t keys;                   // an object's keys found by a search
    };
    // A record's few keys are found by a search, which costs no more than
    // a sort at that width; from the ninth key on, appending and one sort
    // cost less (an object of 100 keys: a tenth less host time per note
    // than searching its first 64). The fuzz build (which also reads short
    // texts in two passes) appends from an object's third key on, so that
    // its short inputs reach the appended path too.
#if defined(VESKA_JSON_TWO_PASSES_FROM)
    static constexpr uint32_t kSearchedKeys = 2;
#else
    static constexpr uint32_t kSearchedKeys = 8;
#endif

    uint32_t NextWidth() { return next_ < widths_.size() ? widths_[next_++] : 0; }

    // Where the value beginning now goes: the root, the member of the key
    // just read, or a new last element.
    Value& Slot() {
        if (open_ == 0) return root_;
        Frame& frame = frames_[open_ - 1];
        if (frame.object) return *frame.member;
        return Elements(frame).emplace_back();
    }
    Value::IndexedPart& Elements(Frame& array) {
        if (array.elements == nullptr) {
            array.elements = &array.container->MakeArray();
            array.elements->reserve(NextWidth());
        }
        return *array.elements;
    }
    bool Scalar(Value&& value) { return ValueBegins(true) && Place(std::move(value)); }
    bool Place(Value&& value) {
        if (open_ > 0 && !frames_[open_ - 1].object) {
            Elements(frames_[open_ - 1]).push_back(std::move(value));
        } else {
            Slot() = std::move(value);
        }
        return true;
    }
    bool Open(bool object) {
        if (!ValueBegins(false)) return false;
        Value& slot = Slot();
        slot.Clear();  // a repeated key's earlier value
        frames_[open_++] = Frame{&slot, nullptr, nullptr, object, false, false, 0};
        return true;
    }
    bool Close() {
        const Frame& frame = frames_[--open_];
        if (frame.appended) frame.container->OrderMembers();
        return true;
    }

    const std::vector<uint32_t>& widths_;
    size_t next_ = 0;  // the next entry of widths_
    Value& root_;
    Frame frames_[kMostOpenContainers + 1];
};

// json-c goes on after the root through white space and comments, and
// refuses a comment left open there; RapidJSON stops at the root's end.
bool CommentFollows(const char* data, size_t position, size_t length) {
    while (position < length && std::isspace(static_cast<unsigned char>(data[position]))) ++position;
    return position < length && data[position] == '/';
}

constexpr unsigned kReadFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// Texts from kWidthsFrom bytes on that hold at least one comma in
// kCommaSpacing bytes are read in two passes (widths first). Storage that
// doubles as it grows leaves less than three slots (48 bytes) of slack per
// element, given up or unused, and every element but a container's first
// follows a comma: texts with fewer commas (long strings, deep nesting)
// are read once, their slack about the text's size at most. The fuzz build reads every text from a low length
// on in two passes, so that its short inputs reach both ways.
#if defined(VESKA_JSON_TWO_PASSES_FROM)
constexpr size_t kWidthsFrom = VESKA_JSON_TWO_PASSES_FROM;
constexpr size_t kCommaSpacing = SIZE_MAX;
#else
constexpr size_t kWidthsFrom = size_t{128} << 10;
constexpr size_t kCommaSpacing = 48;
#endif

// Whether the text holds a comma in every kCommaSpacing bytes or more,
// judged from a sample: 512 bytes out of every 8 KiB.
bool Crowded(const char* data, size_t length) {
    constexpr size_t kSample = 512;
    constexpr size_t kStride = 8192;
    size_t sampled = 0;
    size_t commas = 0;
    for (size_t start = 0; start < length; start += kStride) {
        const size_t end = start + std::min(kSample, length - start);
        for (size_t i = start; i < end; ++i) commas += data[i] == ',';
        sampled += end - start;
    }
    return commas >= sampled / kCommaSpacing;
}

// One pass of the reader over the text with handler: Ok, TooDeep, or
// NotDocument meaning "json-c decides" (handed is then true).
template <unsigned flags, typename Stream, typename Pass>
DecodeStatus RunPass(Reader& reader, Pass& pass, const char* data, size_t length, bool& handed) {
    Stream stream(data, length);
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, pass);
    if (pass.tooDeep) return DecodeStatus::TooDeep;
    if (result.IsError() || pass.handToJsonC || CommentFollows(data, stream.Tell(), length)) {
        handed = true;
        return DecodeStatus::NotDocument;
    }
    return DecodeStatus::Ok;
}

// Ok with the root in out, or the verdict to give, or NotDocument meaning
// "json-c decides" (handed is then true, out Null).
DecodeStatus Read(ReadStacks& stacks, const char* data, size_t length, Value& out, bool& handed) {
    handed = false;
    if (length >= kWidthsFrom && Crowded(data, length)) {
        WidthPass widths(stacks.widths);
        const DecodeStatus status =
            RunPass<kReadFlags | rapidjson::kParseInsituFlag, CountingStream>(stacks.reader, widths, data, length, handed);
        if (status != DecodeStatus::Ok) return status;
    }
    TreePass tree(stacks.widths, out);
    const DecodeStatus status = RunPass<kReadFlags, TextStream>(stacks.reader, tree, data, length, handed);
    if (status != DecodeStatus::Ok) out.Clear();
    return status;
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
    ReadStacks* stacks = nullptr;
    try {
        stacks = Stacks().Take();
        CLocaleScope inC;
        status = Read(*stacks, data, size, out, handed);
    } catch (const std::bad_alloc&) {
        out.Clear();
        status = DecodeStatus::OutOfMemory;
    }
    if (stacks != nullptr) Stacks().Give(stacks);
    if (handed) return ReadJsonTree(data, length, out);
    return status;
}
