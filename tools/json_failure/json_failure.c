#include "json_failure.h"

#include <stdio.h>

static int IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* What the reader wanted where it stopped, or NULL when the byte alone says it. */
static const char* Expected(enum json_tokener_error error) {
    switch (error) {
    case json_tokener_error_parse_array: return "expected ',' or ']' after an array element";
    case json_tokener_error_parse_object_key_name: return "expected a member name in double quotes";
    case json_tokener_error_parse_object_key_sep: return "expected ':' after a member name";
    case json_tokener_error_parse_object_value_sep: return "expected ',' or '}' after a member's value";
    case json_tokener_error_parse_number: return "expected a number";
    case json_tokener_error_parse_string: return "a bad escape sequence in a string";
    case json_tokener_error_parse_comment: return "a comment is not closed";
    default: return NULL;
    }
}

void DescribeJsonFailure(const char* text, size_t length, enum json_tokener_error error, size_t end, char* out,
                         size_t size) {
    if (size == 0) return;
    if (error == json_tokener_continue || error == json_tokener_error_parse_eof || end >= length) {
        snprintf(out, size, "the text ends before the JSON value does");
        return;
    }
    size_t at = end;
    /* The tokener stops inside a misspelt word: name the word's start. */
    if (error == json_tokener_error_parse_null || error == json_tokener_error_parse_boolean ||
        (error == json_tokener_error_parse_unexpected && IsLetter(text[at])))
        while (at > 0 && IsLetter(text[at - 1])) --at;
    const unsigned char byte = (unsigned char)text[at];
    char shown[16];
    if (byte >= 0x20 && byte < 0x7f)
        snprintf(shown, sizeof shown, "'%c'", byte);
    else
        snprintf(shown, sizeof shown, "byte 0x%02X", byte);
    const char* expected = Expected(error);
    snprintf(out, size, "unexpected %s at byte %zu%s%s", shown, at + 1, expected ? "; " : "",
             expected ? expected : "");
}
