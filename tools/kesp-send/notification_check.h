/* The check of kesp-send: would the notification service dispatch a packet? */
#ifndef KESP_SEND_NOTIFICATION_CHECK_H
#define KESP_SEND_NOTIFICATION_CHECK_H

#include <stddef.h>

/* The service reads packets with json-c's default tokener, whose nesting
 * limit this is (see module/codec/json_reader.cpp): a document nested deeper calls
 * no handler. */
#define KESP_HOST_JSON_DEPTH 32

/* What a check found. */
typedef enum CheckResult {
    CHECK_ACCEPTED = 0,
    CHECK_NOT_JSON,      /* not valid JSON */
    CHECK_TOO_DEEP,      /* nested deeper than KESP_HOST_JSON_DEPTH */
    CHECK_NOT_NOTIFICATION /* JSON, but no head that names a handler */
} CheckResult;

/* Checks a text packet the way the service reads it: the text up to its first
 * zero byte must be a JSON object (what follows the first complete value is
 * ignored, as by the service), nested at most KESP_HOST_JSON_DEPTH levels,
 * whose "head" is a string that contains "zindle://notify/" followed by a
 * non-empty handler name. Returns CHECK_ACCEPTED when it would be
 * dispatched; otherwise the finding, with the reason in reason[0..size). */
CheckResult CheckNotification(const char* data, size_t length, char* reason, size_t size);

/* Checks that body is exactly one JSON value, with nothing but white space
 * around it, that can stand as a notification's body. Returns CHECK_ACCEPTED
 * when it can; otherwise the finding, with the reason. */
CheckResult CheckBody(const char* body, size_t length, char* reason, size_t size);

/* The handler name a notification's head gives, as the service takes it
 * (what follows the first "zindle://notify/"), copied into name[0..size);
 * returns 0 (name empty) when the text gives none. */
int HandlerNameOf(const char* data, size_t length, char* name, size_t size);

#endif
