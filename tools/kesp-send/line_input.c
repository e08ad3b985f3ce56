#include "line_input.h"

#include <stdlib.h>
#include <string.h>

#include "send_platform.h"

enum { FIRST_CAPACITY = 64 * 1024 };

int LineInputInit(LineInput* input, size_t limit) {
    memset(input, 0, sizeof *input);
    input->limit = limit;
    /* Room for a longest line with its "\r\n"; never above that. */
    input->capacity = FIRST_CAPACITY < limit + 2 ? FIRST_CAPACITY : limit + 2;
    input->data = malloc(input->capacity);
    return input->data != NULL;
}

void LineInputFree(LineInput* input) {
    free(input->data);
    input->data = NULL;
}

/* Moves the bytes not taken to the front, and grows the buffer when they
 * fill it. */
static int MakeRoom(LineInput* input) {
    if (input->begin > 0) {
        memmove(input->data, input->data + input->begin, input->end - input->begin);
        input->end -= input->begin;
        input->begin = 0;
    }
    if (input->end < input->capacity) return 1;
    const size_t most = input->limit + 2;
    size_t capacity = input->capacity < most / 2 ? input->capacity * 2 : most;
    if (capacity <= input->capacity) return 1; /* full at the largest size: the line is too large */
    char* grown = realloc(input->data, capacity);
    if (!grown) return 0;
    input->data = grown;
    input->capacity = capacity;
    return 1;
}

LineRead LineInputRead(LineInput* input) {
    if (input->ended) return LINE_READ_END;
    if (!MakeRoom(input)) return LINE_READ_FAILED;
    if (input->end == input->capacity) return LINE_READ_DATA; /* a line above the limit: Next says so */
    long n = ReadStandardInput(input->data + input->end, input->capacity - input->end);
    if (n < 0) return LINE_READ_FAILED;
    if (n == 0) {
        input->ended = 1;
        return LINE_READ_END;
    }
    input->end += (size_t)n;
    return LINE_READ_DATA;
}

LineNext LineInputNext(LineInput* input, const char** data, size_t* size) {
    const size_t left = input->end - input->begin;
    char* line = input->data + input->begin;
    char* newline = memchr(line + input->scanned, '\n', left - input->scanned);
    size_t length, taken;
    if (newline) {
        length = (size_t)(newline - line);
        taken = length + 1;
    } else {
        input->scanned = left;
        /* A line end may follow the limit's last byte as "\r\n". */
        if (left > input->limit + 1) return LINE_NEXT_TOO_LARGE;
        if (!input->ended || left == 0) return LINE_NEXT_NONE;
        length = taken = left;
    }
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length > input->limit) return LINE_NEXT_TOO_LARGE;
    input->begin += taken;
    input->scanned = 0;
    *data = line;
    *size = length;
    return LINE_NEXT_OK;
}

int LineInputSkipLine(LineInput* input) {
    for (;;) {
        char* line = input->data + input->begin;
        char* newline = memchr(line, '\n', input->end - input->begin);
        if (newline) {
            input->begin += (size_t)(newline - line) + 1;
            input->scanned = 0;
            return 1;
        }
        input->begin = input->end = input->scanned = 0; /* keep nothing more of it */
        LineRead got = LineInputRead(input);
        if (got == LINE_READ_END) return 1;
        if (got == LINE_READ_FAILED) return 0;
    }
}
