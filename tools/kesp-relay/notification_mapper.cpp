#include "notification_mapper.h"

#include <json-c/json.h>
#include <kespIPC.h>
#include <mosquitto.h>
#include <rapidjson/reader.h>

#include "json_failure.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

const std::string kHeadPrefix = "zindle://notify/";

// text as a JSON string literal, escaped by json-c.
std::string StringLiteral(const std::string& text) {
    json_object* string = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    if (string == nullptr) throw std::bad_alloc();
    std::string literal =
        json_object_to_json_string_ext(string, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(string);
    return literal;
}

bool OnlyWhiteSpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The payload as RapidJSON's reader takes it when the check runs in situ:
// length bytes, then '\0' as its end. In situ, strings and numbers are
// handed over where they lie instead of being copied to the reader's stack,
// and what the reader would write back (strings unescaped) is dropped, so
// the payload is only read. The check looks at neither.
class CheckStream {
public:
    using Ch = char;
    explicit CheckStream(std::string_view text) : next_(text.data()), begin_(text.data()), end_(next_ + text.size()) {}
    Ch Peek() const { return next_ == end_ ? '\0' : *next_; }
    Ch Take() { return next_ == end_ ? '\0' : *next_++; }
    size_t Tell() const { return static_cast<size_t>(next_ - begin_); }
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 1; }  // every string as empty

private:
    const char* next_;
    const char* begin_;
    const char* end_;
};

}  // namespace

namespace rapidjson {
// The reader keeps a copy of the stream in registers and writes it back.
template <>
struct StreamTraits<CheckStream> {
    enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace {

// Counts the open containers of a payload read by RapidJSON, stopping the
// read past the relay's bound; keeps nothing.
struct NestingCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NestingCheck> {
    int open = 0;
    bool StartObject() { return ++open <= NotificationMapper::kMaxPayloadNesting; }
    bool StartArray() { return ++open <= NotificationMapper::kMaxPayloadNesting; }
    bool EndObject(rapidjson::SizeType) { return --open, true; }
    bool EndArray(rapidjson::SizeType) { return --open, true; }
};

// The host's reader reads numbers as text too; only the grammar counts here.
constexpr unsigned kCheckFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;

// True for a payload that is strict JSON, one value within the nesting bound
// followed by white space only, read without building or copying anything.
// Every such payload passes json-c's check below too; any other payload is
// left to that check, which gives the verdict and its reason.
bool IsPlainJsonValue(std::string_view payload) {
    CheckStream stream(payload);
    NestingCheck check;
    rapidjson::Reader reader;
    if (reader.Parse<kCheckFlags>(stream, check).IsError()) return false;
    return OnlyWhiteSpace(payload.substr(stream.Tell()));
}

}  // namespace

void NotificationMapper::TokenerRelease::operator()(json_tokener* tokener) const { json_tokener_free(tokener); }

NotificationMapper::NotificationMapper(TopicRoutes routes, bool envelope)
    : routes_(std::move(routes)),
      envelope_(envelope),
      // json-c's depth counts one level more than the containers it admits.
      tokener_(json_tokener_new_ex(kMaxPayloadNesting + 1)) {
    if (!tokener_) throw std::bad_alloc();
}

void NotificationMapper::MarkRedelivered(std::string& document, size_t redeliveredAt) {
    if (redeliveredAt != std::string::npos) document.replace(redeliveredAt, 5, "true ");
}

NotificationMapper::Result NotificationMapper::Map(const std::string& topic, std::string_view payload, int id) {
    Result result;
    result.handler = routes_.HandlerFor(topic, result.refusal);
    if (result.handler.empty()) return result;
    if (!payload.empty()) {
        result.refusal = CheckPayload(payload);
        if (!result.refusal.empty()) return result;
    }
    const std::string head = StringLiteral(kHeadPrefix + result.handler);
    std::string before = "{\"head\":" + head, after = "}";
    if (envelope_) {
        before += ",\"body\":{\"topic\":" + StringLiteral(topic) + ",\"id\":" + std::to_string(id) +
                  ",\"redelivered\":";
        result.redeliveredAt = before.size();
        before += "false";
        if (!payload.empty()) before += ",\"payload\":";
        after = "}}";
    } else if (!payload.empty()) {
        before += ",\"body\":";
    }
    const size_t size = before.size() + payload.size() + after.size();
    if (size > KESP_MAX_PACKET_SIZE) {
        result.refusal = "the notification would be " + std::to_string(size) + " bytes, above the packet limit of " +
                         std::to_string(KESP_MAX_PACKET_SIZE);
        return result;
    }
    result.document.reserve(size);
    result.document.append(before).append(payload).append(after);
    result.ok = true;
    return result;
}

std::string NotificationMapper::CheckPayload(std::string_view payload) {
    if (payload.size() > KESP_MAX_PACKET_SIZE)
        return "payload of " + std::to_string(payload.size()) + " bytes, above the packet limit of " +
               std::to_string(KESP_MAX_PACKET_SIZE);
    if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return "payload contains a zero byte";
    if (IsPlainJsonValue(payload)) return {};
    json_tokener* tokener = tokener_.get();
    json_tokener_reset(tokener);
    json_object* value = json_tokener_parse_ex(tokener, payload.data(), static_cast<int>(payload.size()));
    size_t end = json_tokener_get_parse_end(tokener);
    // A number at the very end is complete only once the tokener sees the
    // end of the text, which for json-c is a zero byte.
    if (value == nullptr && json_tokener_get_error(tokener) == json_tokener_continue) {
        value = json_tokener_parse_ex(tokener, "", 1);
        end = payload.size();
    }
    const json_tokener_error status = json_tokener_get_error(tokener);
    json_object_put(value);
    if (status == json_tokener_error_depth)
        return "payload nests objects and arrays deeper than " + std::to_string(kMaxPayloadNesting) + " levels";
    if (status != json_tokener_success) {
        char words[256];
        DescribeJsonFailure(payload.data(), payload.size(), status, end, words, sizeof words);
        return std::string("payload is not JSON: ") + words;
    }
    if (!OnlyWhiteSpace(payload.substr(std::min(end, payload.size())))) {
        size_t extra = end;
        while (extra < payload.size() && std::isspace(static_cast<unsigned char>(payload[extra]))) ++extra;
        return "payload is not JSON: more text follows its JSON value at byte " + std::to_string(extra + 1);
    }
    return {};
}
