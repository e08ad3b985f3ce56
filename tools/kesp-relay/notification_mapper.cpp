#include "notification_mapper.h"

#include <json-c/json.h>
#include <kespIPC.h>
#include <mosquitto.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr const char* kHeadPrefix = "zindle://notify/";

// The head as a JSON string literal, escaped by json-c.
std::string HeadLiteral(const std::string& handler) {
    const std::string head = kHeadPrefix + handler;
    json_object* text = json_object_new_string_len(head.data(), static_cast<int>(head.size()));
    if (text == nullptr) throw std::bad_alloc();
    std::string literal = json_object_to_json_string_ext(text, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(text);
    return literal;
}

bool OnlyWhiteSpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Counts the open containers of a payload read by RapidJSON, stopping the
// read past the relay's bound; keeps nothing.
struct NestingCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NestingCheck> {
    int open = 0;
    bool StartObject() { return ++open <= NotificationMapper::kMaxPayloadNesting; }
    bool StartArray() { return ++open <= NotificationMapper::kMaxPayloadNesting; }
    bool EndObject(rapidjson::SizeType) { return --open, true; }
    bool EndArray(rapidjson::SizeType) { return --open, true; }
};

// True for a payload that is strict JSON, one value within the nesting bound
// followed by white space only, read without building anything. Every such
// payload passes json-c's check below too; any other payload is left to
// that check, which gives the verdict and its reason.
bool IsPlainJsonValue(std::string_view payload) {
    rapidjson::MemoryStream stream(payload.data(), payload.size());
    NestingCheck check;
    rapidjson::Reader reader;
    if (reader.Parse<rapidjson::kParseStopWhenDoneFlag>(stream, check).IsError()) return false;
    return OnlyWhiteSpace(payload.substr(stream.Tell()));
}

}  // namespace

void NotificationMapper::TokenerRelease::operator()(json_tokener* tokener) const { json_tokener_free(tokener); }

std::optional<NotificationMapper> NotificationMapper::ForFilter(const std::string& filter, std::string& error) {
    if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) {
        error = "--topic '" + filter + "' is not a valid MQTT topic filter";
        return std::nullopt;
    }
    if (filter != "#" && (filter.size() < 2 || filter.compare(filter.size() - 2, 2, "/#") != 0)) {
        error = "--topic '" + filter + "' must end in '#', which matches the handler names";
        return std::nullopt;
    }
    const size_t levels = static_cast<size_t>(std::count(filter.begin(), filter.end(), '/'));
    NotificationMapper mapper(filter, levels);
    if (!mapper.tokener_) throw std::bad_alloc();
    return mapper;
}

NotificationMapper::NotificationMapper(std::string filter, size_t prefixLevels)
    : filter_(std::move(filter)),
      prefixLevels_(prefixLevels),
      // json-c's depth counts one level more than the containers it admits.
      tokener_(json_tokener_new_ex(kMaxPayloadNesting + 1)) {}

NotificationMapper::Result NotificationMapper::Map(const std::string& topic, std::string_view payload) {
    Result result;
    bool matches = false;
    if (mosquitto_topic_matches_sub(filter_.c_str(), topic.c_str(), &matches) != MOSQ_ERR_SUCCESS || !matches) {
        // Possible when the broker keeps an older subscription of this client id.
        result.refusal = "topic outside the filter '" + filter_ + "'";
        return result;
    }
    size_t start = 0;
    for (size_t level = 0; level < prefixLevels_; ++level) {
        const size_t slash = topic.find('/', start);
        if (slash == std::string::npos) {
            start = topic.size();
            break;
        }
        start = slash + 1;
    }
    result.handler = topic.substr(start);
    if (result.handler.empty()) {
        result.refusal = "empty handler name";
        return result;
    }
    if (!payload.empty()) {
        result.refusal = CheckPayload(payload);
        if (!result.refusal.empty()) return result;
    }
    const std::string head = HeadLiteral(result.handler);
    const size_t size = std::strlen("{\"head\":") + head.size() + 1 +
                        (payload.empty() ? 0 : std::strlen(",\"body\":") + payload.size());
    if (size > KESP_MAX_PACKET_SIZE) {
        result.refusal = "the notification would be " + std::to_string(size) + " bytes, above the packet limit of " +
                         std::to_string(KESP_MAX_PACKET_SIZE);
        return result;
    }
    result.document.reserve(size);
    result.document.append("{\"head\":").append(head);
    if (!payload.empty()) result.document.append(",\"body\":").append(payload);
    result.document.push_back('}');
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
    if (status == json_tokener_continue) return "payload is not JSON: incomplete";
    if (status != json_tokener_success) return std::string("payload is not JSON: ") + json_tokener_error_desc(status);
    if (!OnlyWhiteSpace(payload.substr(std::min(end, payload.size()))))
        return "payload has more text after its JSON value";
    return {};
}
