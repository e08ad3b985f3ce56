/* kesp-send --lines: standard input cut into lines, as much as one read
 * brings at a time.
 *
 * The reader owns one buffer (64 KiB at first) that holds the bytes read and
 * not yet taken: complete lines, then at most one partial line. Each
 * LineInputRead makes room (moving the partial line to the front, growing
 * the buffer only when the partial line fills it, up to the limit plus a
 * "\r\n") and then reads once, taking what is there without waiting for
 * more. LineInputNext then hands out the complete lines one by one, each
 * pointing into the buffer, until only the partial line is left; once the
 * input has ended, that partial line is the last line. */
#ifndef KESP_SEND_LINE_INPUT_H
#define KESP_SEND_LINE_INPUT_H

#include <stddef.h>

typedef struct LineInput {
    char* data;
    size_t capacity;
    size_t begin;   /* first byte not taken */
    size_t end;     /* end of the bytes read */
    size_t scanned; /* bytes from begin known to hold no '\n' */
    size_t limit;   /* longest line, without its line end */
    int ended;      /* the input has no more bytes */
} LineInput;

/* Returns 0 when out of memory. */
int LineInputInit(LineInput* input, size_t limit);
void LineInputFree(LineInput* input);

typedef enum LineRead {
    LINE_READ_DATA = 0, /* bytes came */
    LINE_READ_END,      /* the input ended (now or before) */
    LINE_READ_FAILED    /* reading failed or no memory; errno tells why */
} LineRead;

/* Reads once from standard input, blocking until some bytes or the end come.
 * Lines handed out before are invalid afterwards. */
LineRead LineInputRead(LineInput* input);

typedef enum LineNext {
    LINE_NEXT_OK = 0,   /* *data and *size hold the line, without its line end */
    LINE_NEXT_NONE,     /* no complete line is left: read more, or the input is over */
    LINE_NEXT_TOO_LARGE /* the next line is longer than the limit; nothing was taken */
} LineNext;

/* Takes the next complete line. Its line end is "\n" or "\r\n"; a "\r"
 * right before the end of the input is dropped too. */
LineNext LineInputNext(LineInput* input, const char** data, size_t* size);

/* Drops the next line, reading on to its end. Returns 0 when reading failed
 * (errno tells why). */
int LineInputSkipLine(LineInput* input);

#endif
