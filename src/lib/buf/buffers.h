// buf_t: a queue of bytes, appended at the tail and consumed at the head,
// stored as a list of chunks whose allocation sizes are powers of two from
// 256 to 65536 bytes (or exact for larger wants), so that growth never
// copies queued data and whole buffers move by relinking. It sits behind
// every connection's input and output, the plain-text side of TLS links,
// streaming compression, child-process pipes and the metrics text.
//
// Ownership: a buffer owns its chunks; the caller owns the buffer and frees
// it with buf_free. Pointers returned by buf_pullup stay valid only until
// the buffer next changes. Length limits: a buffer never holds more than
// BUF_MAX_LEN bytes; requests that would exceed it are refused with a
// non-fatal bug report. Reading past the queued data is a fatal assertion.
//
// Threads: main thread only, like the process-wide chunk counter.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct buf_t;
struct chunk_t;

// The most bytes a buffer may hold: INT_MAX - 1.
inline constexpr size_t BUF_MAX_LEN = 2147483646;

// Life cycle.
// An empty buffer whose new chunks are 4096-byte allocations by default.
buf_t *buf_new(void);
// An empty buffer whose default chunk is buf_preferred_chunk_size(SIZE).
buf_t *buf_new_with_capacity(size_t size);
// Frees BUF and its chunks; accepts NULL.
void buf_free_(buf_t *buf);
inline void buf_free(buf_t *&buf) {
  buf_free_(buf);
  buf = nullptr;
}
// Frees every chunk; the buffer becomes empty.
void buf_clear(buf_t *buf);
// A new byte-exact copy of BUF (chunk capacities, offsets and timestamps
// included).
buf_t *buf_copy(const buf_t *buf);
// Frees *OUTPUT (if any) and stores a copy of BUF there. Returns 0.
int buf_set_to_copy(buf_t **output, const buf_t *buf);

// Queries.
size_t buf_datalen(const buf_t *buf);
size_t buf_get_default_chunk_size(const buf_t *buf);
// Bytes allocated for BUF's chunks (capacity plus per-chunk overhead).
size_t buf_allocation(const buf_t *buf);
// Free space after the data of the tail chunk; 0 without chunks.
size_t buf_slack(const buf_t *buf);
// Bytes allocated for the chunks of every buffer of the process.
size_t buf_get_total_allocation(void);
// Age of the oldest queued chunk: NOW minus its coarse stamp (wrapping);
// 0 for a buffer without chunks.
uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now);
// The allocation size of a chunk that must hold TARGET bytes.
size_t buf_preferred_chunk_size(size_t target);
// Appends an empty chunk able to hold CAPACITY bytes (at most a 65536-byte
// allocation when CAPPED) and returns it; the buffer keeps owning it.
chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped);
// Checks every invariant of BUF; a violation is a fatal assertion.
void buf_assert_ok(const buf_t *buf);

// Adding bytes.
// Appends STRING_LEN bytes of STRING. Returns the new length, or -1 (and
// adds nothing) when the buffer would exceed BUF_MAX_LEN.
int buf_add(buf_t *buf, const char *string, size_t string_len);
// Appends the NUL-terminated STRING without its NUL.
void buf_add_string(buf_t *buf, const char *string);
// Appends formatted text without its NUL.
void buf_add_printf(buf_t *buf, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void buf_add_vprintf(buf_t *buf, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Taking bytes. STRING_LEN and N must not exceed buf_datalen (fatal).
// Copies the first STRING_LEN bytes into STRING; BUF is unchanged.
void buf_peek(const buf_t *buf, char *string, size_t string_len);
// Removes the first N bytes; emptied chunks are freed at once.
void buf_drain(buf_t *buf, size_t n);
// buf_peek then buf_drain. Returns the remaining length.
int buf_get_bytes(buf_t *buf, char *string, size_t string_len);
// A new NUL-terminated copy of the whole content (free with vek_free);
// stores its length without the NUL in *SZ_OUT when given. BUF is unchanged.
char *buf_extract(const buf_t *buf, size_t *sz_out);
// Takes one line ending in LF into DATA_OUT (*DATA_LEN bytes of room) and
// NUL-terminates it. Returns 1 and sets *DATA_LEN to the line's length
// (LF included); 0 when no complete line is queued; -1 when the array is
// too small, with *DATA_LEN set to the room needed and nothing taken.
int buf_get_line(buf_t *buf, char *data_out, size_t *data_len);
// Makes the first min(BYTES, length) bytes contiguous in the head chunk and
// points *HEAD_OUT at them (NULL and 0 for an empty buffer).
void buf_pullup(buf_t *buf, size_t bytes, const char **head_out,
                size_t *len_out);

// Searching.
// Offset of the first occurrence of the LEN (>= 1) bytes of S, or -1.
int buf_find_string_offset(const buf_t *buf, const char *s, size_t len);
// 1 when BUF starts with CMD (at most 16 bytes), else 0.
int buf_peek_startswith(const buf_t *buf, const char *cmd);

// Moving bytes between buffers.
// Moves every chunk of BUF_IN (may be NULL) to the end of BUF_OUT without
// copying. Returns the bytes moved (0 when refused for length).
int buf_move_all(buf_t *buf_out, buf_t *buf_in);
// Moves up to *BUF_FLUSHLEN bytes from the front of BUF_IN to BUF_OUT and
// lowers *BUF_FLUSHLEN by the amount. Returns the bytes moved or -1.
int buf_move_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen);
