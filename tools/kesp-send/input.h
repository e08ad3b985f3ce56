/* Reading kesp-send's input: whole files, within the packet limit (lines
 * are line_input.h's). */
#ifndef KESP_SEND_INPUT_H
#define KESP_SEND_INPUT_H

#include <stdio.h>
#include <stddef.h>

typedef struct Buffer {
    char* data; /* always followed by a zero byte once something was read */
    size_t size;
    size_t capacity;
} Buffer;

void BufferFree(Buffer* buffer);

typedef enum ReadResult {
    READ_OK = 0,
    READ_TOO_LARGE, /* above the limit */
    READ_FAILED     /* cannot open or read; errno tells why */
} ReadResult;

/* Reads the whole file (standard input for "-") into out. */
ReadResult ReadWholeFile(const char* path, size_t limit, Buffer* out);

#endif
