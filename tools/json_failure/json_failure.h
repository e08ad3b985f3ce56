/* Why json-c's tokener did not read a text as JSON, in the words of this
 * project's programs rather than json-c's ("unexpected 'n' at byte 1", not
 * "null expected"). Used by kesp-send (--check, its warnings) and kesp-relay
 * (its refusals). Pure function; any thread. */
#ifndef KESP_JSON_FAILURE_H
#define KESP_JSON_FAILURE_H

#include <json-c/json_tokener.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes into out (size bytes, always NUL-terminated when size > 0) why the
 * tokener stopped on text (length bytes): error and end as
 * json_tokener_get_error and json_tokener_get_parse_end gave them after the
 * last json_tokener_parse_ex on it. Bytes are counted from 1; a misspelt
 * literal ("nul1", "True") is named at its first letter. Examples:
 * "unexpected 'n' at byte 1", "unexpected '1' at byte 6; expected ':' after a
 * member name",
 * "the text ends before the JSON value does". The caller words
 * json_tokener_success and json_tokener_error_depth itself. */
void DescribeJsonFailure(const char* text, size_t length, enum json_tokener_error error, size_t end, char* out,
                         size_t size);

#ifdef __cplusplus
}
#endif

#endif
