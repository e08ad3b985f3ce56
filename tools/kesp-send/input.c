/*
 * Reads a file or standard input in blocks of up to 65536 bytes into a Buffer that grows by
 * doubling and that the caller releases with BufferFree, also after a failed read.
 */
#include "input.h"

#include <stdlib.h>
#include <string.h>

void BufferFree(Buffer* buffer) {
    free(buffer->data);
    buffer->data = NULL;
    buffer->size = buffer->capacity = 0;
}

/* Room for `more` bytes and a closing zero byte. */
static int Reserve(Buffer* buffer, size_t more) {
    if (buffer->size + more + 1 <= buffer->capacity) return 1;
    size_t capacity = buffer->capacity ? buffer->capacity : 4096;
    while (capacity < buffer->size + more + 1) capacity *= 2;
    char* grown = realloc(buffer->data, capacity);
    if (!grown) return 0;
    /* Stored only after success, so a failed realloc leaves the old block for BufferFree. */
    buffer->data = grown;
    buffer->capacity = capacity;
    return 1;
}

ReadResult ReadWholeFile(const char* path, size_t limit, Buffer* out) {
    FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f) return READ_FAILED;
    ReadResult result = READ_OK;
    out->size = 0;
    for (;;) {
        if (!Reserve(out, 65536)) {
            result = READ_FAILED;
            break;
        }
        size_t n = fread(out->data + out->size, 1, 65536, f);
        out->size += n;
        out->data[out->size] = '\0';
        /* A file of exactly limit bytes passes. A larger one is given up at the first block that
           crosses the limit, so endless input ends too. */
        if (out->size > limit) {
            result = READ_TOO_LARGE;
            break;
        }
        if (n == 0) {
            if (ferror(f)) result = READ_FAILED;
            break;
        }
    }
    if (f != stdin) fclose(f);
    return result;
}
