/* The check of kesp-send, on the same JSON parser and limits as the service. */
#include "notification_check.h"

#include <json-c/json.h>

#include "json_failure.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#if JSON_TOKENER_DEFAULT_DEPTH != KESP_HOST_JSON_DEPTH
#error "the service reads with json-c's default nesting limit; keep KESP_HOST_JSON_DEPTH equal to it"
#endif

/* The part after the prefix is found with sizeof kNotifyPrefix - 1, which leaves out the closing
   zero byte: the prefix has 16 characters, so a handler name starts at found[16]. */
static const char kNotifyPrefix[] = "zindle://notify/";

/* json-c holds a JSON null as a NULL pointer and gives json_type_null for it, so a "head" of null
   can be passed in like any other value. The strings are static and outlive the value. */
static const char* JsonTypeName(json_object* value) {
    switch (json_object_get_type(value)) {
        case json_type_null: return "null";
        case json_type_boolean: return "a boolean";
        case json_type_double:
        case json_type_int: return "a number";
        case json_type_object: return "an object";
        case json_type_array: return "an array";
        case json_type_string: return "a string";
    }
    return "an unknown value";
}

/* Describes why the tokener stopped without a value on text. */
static CheckResult ParseFailure(struct json_tokener* tok, const char* text, size_t length, const char* what,
                                char* reason, size_t size) {
    enum json_tokener_error error = json_tokener_get_error(tok);
    if (error == json_tokener_error_depth) {
        snprintf(reason, size,
                 "%s is nested deeper than %d levels, the most the host reads (every value on the way in "
                 "counts: [[1]] is 3 levels)",
                 what, KESP_HOST_JSON_DEPTH);
        return CHECK_TOO_DEEP;
    }
    char words[256];
    DescribeJsonFailure(text, length, error, json_tokener_get_parse_end(tok), words, sizeof words);
    snprintf(reason, size, "%s is not JSON: %s", what, words);
    return CHECK_NOT_JSON;
}

CheckResult CheckNotification(const char* data, size_t length, char* reason, size_t size) {
    /* The service reads the text up to its first zero byte. */
    const char* nul = memchr(data, '\0', length);
    if (nul) length = (size_t)(nul - data);
    struct json_tokener* tok = json_tokener_new();
    if (!tok) {
        snprintf(reason, size, "out of memory");
        return CHECK_NOT_JSON;
    }
    json_object* root = json_tokener_parse_ex(tok, data, (int)length);
    CheckResult result = CHECK_NOT_NOTIFICATION;
    json_object* head = NULL;
    if (!root) {
        result = ParseFailure(tok, data, length, "the packet", reason, size);
    } else if (!json_object_is_type(root, json_type_object)) {
        snprintf(reason, size, "the packet is %s, not a JSON object with a \"head\"", JsonTypeName(root));
    } else if (!json_object_object_get_ex(root, "head", &head)) {
        snprintf(reason, size, "the packet has no \"head\" member");
    } else if (!json_object_is_type(head, json_type_string)) {
        snprintf(reason, size, "the \"head\" is %s, not a string starting with %s", JsonTypeName(head),
                 kNotifyPrefix);
    } else {
        /* The handler is named by what follows the first occurrence of the
         * prefix; the service reads the head up to a zero byte. */
        const char* found = strstr(json_object_get_string(head), kNotifyPrefix);
        if (!found)
            snprintf(reason, size, "the \"head\" does not start with %s", kNotifyPrefix);
        else if (found[sizeof kNotifyPrefix - 1] == '\0')
            snprintf(reason, size, "the \"head\" names no handler after %s", kNotifyPrefix);
        else
            result = CHECK_ACCEPTED;
    }
    json_object_put(root);
    json_tokener_free(tok);
    return result;
}

CheckResult CheckBody(const char* body, size_t length, char* reason, size_t size) {
    if (memchr(body, '\0', length)) {
        snprintf(reason, size, "the body contains a zero byte, where the host's reading of the packet ends");
        return CHECK_NOT_JSON;
    }
    struct json_tokener* tok = json_tokener_new();
    if (!tok) {
        snprintf(reason, size, "out of memory");
        return CHECK_NOT_JSON;
    }
    /* The closing zero byte is given to the tokener too, so that a bare
     * number at the very end is complete. */
    json_object* value = json_tokener_parse_ex(tok, body, (int)length + 1);
    CheckResult result = CHECK_ACCEPTED;
    if (value == NULL && json_tokener_get_error(tok) != json_tokener_success) {
        result = ParseFailure(tok, body, length, "the body", reason, size);
    } else {
        for (size_t i = json_tokener_get_parse_end(tok); i < length; ++i) {
            if (!isspace((unsigned char)body[i])) {
                snprintf(reason, size, "the body is not JSON: more text follows the JSON value at byte %zu", i + 1);
                result = CHECK_NOT_JSON;
                break;
            }
        }
    }
    json_object_put(value);
    json_tokener_free(tok);
    return result;
}

int HandlerNameOf(const char* data, size_t length, char* name, size_t size) {
    if (size == 0) return 0;
    name[0] = '\0';
    const char* nul = memchr(data, '\0', length);
    if (nul) length = (size_t)(nul - data);
    struct json_tokener* tok = json_tokener_new();
    if (!tok) return 0;
    json_object* root = json_tokener_parse_ex(tok, data, (int)length);
    json_object* head = NULL;
    const char* found = NULL;
    if (root && json_object_object_get_ex(root, "head", &head) && json_object_is_type(head, json_type_string))
        found = strstr(json_object_get_string(head), kNotifyPrefix);
    if (found) snprintf(name, size, "%s", found + sizeof kNotifyPrefix - 1);
    json_object_put(root);
    json_tokener_free(tok);
    return name[0] != '\0';
}
