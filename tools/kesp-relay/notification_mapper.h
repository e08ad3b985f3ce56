// Turns an MQTT message into the notification document for channel 33, or
// tells why it cannot be one.
//
// The handler name comes from the TopicRoutes. The payload is the body as
// written (an empty payload gives a document without body); with the
// envelope the body is {"topic":T,"id":ID,"redelivered":false,"payload":P}
// (without "payload" for an empty one), and the document records where
// "false" stands, so that a replay can mark it "true " in place. All this
// provided the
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

#include "topic_routes.h"

struct json_tokener;

class NotificationMapper {
public:
    static constexpr int kMaxPayloadNesting = 30;

    NotificationMapper(TopicRoutes routes, bool envelope);

    struct Result {
        bool ok = false;
        std::string handler;   // when ok
        std::string document;  // when ok: the packet text
        // With the envelope: the offset of "false" in "redelivered":false.
        size_t redeliveredAt = std::string::npos;
        std::string refusal;  // when not ok: why, for the report
    };
    // id: the envelope's "id" (the MQTT packet id).
    Result Map(const std::string& topic, std::string_view payload, int id);

    // Marks the document of a Result as sent before ("redelivered":true).
    static void MarkRedelivered(std::string& document, size_t redeliveredAt);

private:
    struct TokenerRelease {
        void operator()(json_tokener* tokener) const;
    };
    // Empty when the payload is one JSON value the host can read, else why not.
    std::string CheckPayload(std::string_view payload);

    TopicRoutes routes_;
    bool envelope_;
    std::unique_ptr<json_tokener, TokenerRelease> tokener_;
};
