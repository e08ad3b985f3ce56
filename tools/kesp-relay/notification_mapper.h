// Turns an MQTT message into the notification document for channel 33, or
// tells why it cannot be one.
//
// The topic filter ends in '#'; the topic levels that '#' matches, joined by
// '/', are the handler name, taken as written. The payload is the body as
// written (an empty payload gives a document without body), provided the
// host can read the document: the payload must be one JSON value as json-c's
// default tokener reads it (as the host does), with at most
// kMaxPayloadNesting levels of objects and arrays (the host's tokener, of
// depth 32, reads at most 31, and the document is one of them), without zero
// bytes, and the document must fit in one channel packet
// (KESP_MAX_PACKET_SIZE).
//
// Threads: one mapper is used by one thread at a time (it keeps one json-c
// tokener for all messages).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct json_tokener;

class NotificationMapper {
public:
    static constexpr int kMaxPayloadNesting = 30;

    // Fails with a message in error when filter is not a valid subscription
    // filter whose last level is '#'.
    static std::optional<NotificationMapper> ForFilter(const std::string& filter, std::string& error);

    struct Result {
        bool ok = false;
        std::string handler;   // when ok
        std::string document;  // when ok: the packet text
        std::string refusal;   // when not ok: why, for the report
    };
    Result Map(const std::string& topic, std::string_view payload);

private:
    struct TokenerRelease {
        void operator()(json_tokener* tokener) const;
    };
    NotificationMapper(std::string filter, size_t prefixLevels);
    // Empty when the payload is one JSON value the host can read, else why not.
    std::string CheckPayload(std::string_view payload);

    std::string filter_;
    size_t prefixLevels_;  // levels of the filter before '#'
    std::unique_ptr<json_tokener, TokenerRelease> tokener_;
};
