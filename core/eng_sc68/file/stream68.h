// Byte streams of the SC68 layers: a record of ten operations followed by the kind's
// data. Memory streams over a caller's buffer and null streams that only count bytes
// are the kinds made; file, standard, network and resource factories make none.
#pragma once
#include <cstdint>

struct stream68;
typedef const char *(*stream68_name_fn)(stream68 *);
typedef int (*stream68_op_fn)(stream68 *);
typedef int (*stream68_rw_fn)(stream68 *, void *, int);
typedef int (*stream68_seek_fn)(stream68 *, int);

struct stream68 {
  stream68_name_fn name;
  stream68_op_fn open;
  stream68_op_fn close;
  stream68_rw_fn read;
  stream68_rw_fn write;
  stream68_op_fn length;
  stream68_op_fn tell;
  stream68_seek_fn seek_forward;
  stream68_seek_fn seek_backward;
  stream68_op_fn destroy;
};

// Access modes.
constexpr int kStream68Read = 1;
constexpr int kStream68Write = 2;

// What a music URL open reads from a track suffix: kind 4 when one was read, else 5.
struct stream68_info {
  int kind;
  int track, loop, time;
};

const char *stream68_name(stream68 *s);
int stream68_open(stream68 *s);
int stream68_close(stream68 *s);
int stream68_read(stream68 *s, void *buffer, int n);
int stream68_write(stream68 *s, const void *buffer, int n);
int stream68_length(stream68 *s);
int stream68_tell(stream68 *s);
int stream68_seek(stream68 *s, int offset);
int stream68_seek_to(stream68 *s, int position);
int stream68_destroy(stream68 *s);
int stream68_gets(stream68 *s, char *buffer, int n);
int stream68_puts(stream68 *s, const char *text);
int stream68_getc(stream68 *s);
int stream68_putc(stream68 *s, int byte);

stream68 *stream68_mem_create(const void *buffer, int size, int mode);
stream68 *stream68_null_create(const char *name);
stream68 *stream68_file_create(const char *name, int mode);
stream68 *stream68_stdio_create(const char *name, int mode);
stream68 *stream68_net_create(const char *url, int mode);
stream68 *rsc68_stream_create(const char *url, int mode, stream68_info *info);
stream68 *stream68_url(const char *url, int mode);
stream68 *stream68_create_url(const char *url, int mode, stream68_info *info);
// Reads ":track:loop:time" at the start of text into info; returns where reading stopped.
const char *rsc68_track_suffix(stream68_info *info, const char *text);
