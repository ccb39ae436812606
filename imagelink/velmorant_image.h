/* The process image of one Velmorant module in POSIX shared memory: what `velmorant run
 * --image-shm NAME` publishes, and what a program beside it reads and writes. Standalone: C99 or
 * C++, Linux, GCC or Clang; nothing else of Velmorant is needed. Layout 1, described in
 * image-link.md.
 *
 * The host publishes the outputs after every cycle under a sequence lock and never waits for a
 * reader; one consumer writes the inputs under a second sequence lock, which the host reads once
 * before every cycle and never waits for: inputs found mid-write are left for the next cycle.
 * A consumer waits for the next cycle on the `cycle` word with a futex.
 *
 * Every multi-byte value of the two areas is little-endian, as the module's process image is;
 * the header's own words are the machine's (the reader runs on the same machine), and the value
 * helpers below read the areas as they lie, on a little-endian machine.
 *
 * GNU C modes and C++ need nothing more; a strict ISO C mode (-std=c99, -std=c11) wants
 * _DEFAULT_SOURCE defined before the first include, for shm_open, syscall and timespec. */
#ifndef VELMORANT_IMAGE_H
#define VELMORANT_IMAGE_H

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORANT_IMAGE_MAGIC 0x474D4956u /* "VIMG" in memory */
#define VELMORANT_IMAGE_LAYOUT 1u

/* The module's two data areas, as its process image has them. */
#define VELMORANT_IMAGE_INPUTS_SIZE 669u
#define VELMORANT_IMAGE_OUTPUTS_SIZE 1304u
/* Both areas are copied as 8-byte words: the inputs padded to 672 bytes. */
#define VELMORANT_IMAGE_INPUTS_WORDS 84u
#define VELMORANT_IMAGE_OUTPUTS_WORDS 163u

/* Offsets of the inputs' fields [bytes]. */
#define VELMORANT_IN_BYPASS_SHAPING 0u
#define VELMORANT_IN_USE_ACTUAL_POSITIONS 10u
#define VELMORANT_IN_MESSAGE_TEXT 11u /* 256 bytes */
#define VELMORANT_IN_MESSAGE_PENDING 267u
#define VELMORANT_IN_ACTUAL_POSITIONS 268u /* 50 doubles */
#define VELMORANT_IN_STATUS_VALUE 668u

/* Offsets of the outputs' fields [bytes]. */
#define VELMORANT_OUT_CURRENT_SEQUENCE 0u
#define VELMORANT_OUT_SEQUENCE_STEP 4u
#define VELMORANT_OUT_QUEUE_RESET_COUNT 8u
#define VELMORANT_OUT_STARVATION_COUNT 12u
#define VELMORANT_OUT_QUEUED_FRAMES 24u
#define VELMORANT_OUT_SKIPPED_FRAME_COUNT 28u
#define VELMORANT_OUT_HELD_FRAME_COUNT 32u
#define VELMORANT_OUT_POSITIONS 40u      /* 50 doubles */
#define VELMORANT_OUT_ACCELERATIONS 440u /* 50 doubles; before the velocities */
#define VELMORANT_OUT_VELOCITIES 840u    /* 50 doubles */

#define VELMORANT_IMAGE_AXES 50

/* `host_state`. */
#define VELMORANT_IMAGE_RUNNING 1u
#define VELMORANT_IMAGE_ENDED 2u

/* One module's object, 2240 bytes. Host-written and consumer-written words lie in cache lines
 * of their own. */
typedef struct velmorant_image {
  /* Written once by the host before the object gets its name. Offset 0. */
  uint32_t magic;
  uint32_t layout;
  uint32_t size; /* of this struct */
  uint32_t inputs_size;
  uint32_t outputs_size;
  uint32_t cycle_time_ns;
  uint16_t port;         /* the module's UDP port */
  uint16_t module_index; /* 0 for the first module of the run */
  int32_t host_pid;
  uint8_t reserved0[32];

  /* Host-written. Offset 64. */
  uint32_t cycle;       /* futex word: low 32 bits of `outputs_cycle`, once those outputs are out */
  uint32_t host_state;  /* VELMORANT_IMAGE_RUNNING, then VELMORANT_IMAGE_ENDED at the run's end */
  uint32_t outputs_seq; /* even: the outputs are whole; odd: the host is writing them */
  uint32_t reserved1;
  uint64_t outputs_cycle;    /* the cycle in OP the outputs are from, 1 for the first */
  int64_t outputs_start_ns;  /* that cycle's nominal start on CLOCK_MONOTONIC */
  uint64_t inputs_taken;     /* cycles that took the consumer's inputs */
  uint64_t inputs_mid_write; /* cycles that found them mid-write and kept the earlier ones */
  uint64_t messages_posted;  /* consumer writes with messagePending 1, handed to the module */
  uint8_t reserved2[8];

  /* Host-written, under outputs_seq. Offset 128. */
  uint64_t outputs[VELMORANT_IMAGE_OUTPUTS_WORDS]; /* the 1304 bytes of ModuleOutputs */
  uint8_t reserved3[40];

  /* Consumer-written. Offset 1472. */
  uint32_t waiters;    /* consumers in velmorant_image_wait: the host wakes only when nonzero */
  uint32_t inputs_seq; /* 0: never written, the host's own inputs apply; odd: being written */
  uint8_t reserved4[56];

  /* Consumer-written, under inputs_seq. Offset 1536. */
  uint64_t inputs[VELMORANT_IMAGE_INPUTS_WORDS]; /* the 669 bytes of ModuleInputs, 3 of padding */
  uint8_t reserved5[32];
} velmorant_image;

#define VELMORANT_IMAGE_SIZE 2240u

/* Compile-time checks of layout 1 that C89 to C++ all take. */
typedef char velmorant_image_size_check[sizeof(velmorant_image) == VELMORANT_IMAGE_SIZE ? 1 : -1];
typedef char velmorant_image_cycle_check[offsetof(velmorant_image, cycle) == 64 ? 1 : -1];
typedef char velmorant_image_outputs_check[offsetof(velmorant_image, outputs) == 128 ? 1 : -1];
typedef char velmorant_image_waiters_check[offsetof(velmorant_image, waiters) == 1472 ? 1 : -1];
typedef char velmorant_image_inputs_check[offsetof(velmorant_image, inputs) == 1536 ? 1 : -1];

/* The object's name for module `index` of a run named `name`: "/NAME" for the first, "/NAME-2",
 * "/NAME-3", ... for the others. `out` holds at least 256 bytes; -1 for a name that does not fit
 * or holds a '/'. */
static inline int velmorant_image_name(const char* name, int index, char* out, size_t size) {
  size_t length = strlen(name);
  if (length == 0 || length > 200 || strchr(name, '/') != NULL || size < 256) return -1;
  out[0] = '/';
  memcpy(out + 1, name, length);
  out[length + 1] = '\0';
  if (index > 0) {
    char digits[16];
    int n = 0;
    unsigned value = (unsigned)index + 1u;
    while (value != 0 && n < 15) {
      digits[n++] = (char)('0' + value % 10u);
      value /= 10u;
    }
    size_t at = length + 1;
    out[at++] = '-';
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
  }
  return 0;
}

/* Maps the object `path` ("/velmorant", as velmorant_image_name gives it), read and write: a
 * reader too writes its count in `waiters`, so reading an image takes write access to it (the
 * run's --image-shm-mode). NULL with errno: that of shm_open or mmap, EPROTO for an object of
 * another magic, layout or size. */
static inline velmorant_image* velmorant_image_open(const char* path) {
  const int fd = shm_open(path, O_RDWR, 0);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)VELMORANT_IMAGE_SIZE) {
    close(fd);
    errno = EPROTO;
    return NULL;
  }
  void* p = mmap(NULL, VELMORANT_IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mapError = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = mapError;
    return NULL;
  }
  velmorant_image* image = (velmorant_image*)p;
  if (__atomic_load_n(&image->magic, __ATOMIC_ACQUIRE) != VELMORANT_IMAGE_MAGIC ||
      image->layout != VELMORANT_IMAGE_LAYOUT || image->size != VELMORANT_IMAGE_SIZE) {
    munmap(p, VELMORANT_IMAGE_SIZE);
    errno = EPROTO;
    return NULL;
  }
  return image;
}

static inline void velmorant_image_close(velmorant_image* image) {
  if (image != NULL) munmap(image, VELMORANT_IMAGE_SIZE);
}

/* The sequence locks, one writer each: the writer makes the word odd, writes, and makes it even
 * again; a reader copies between two reads of the word and keeps the copy only if both found it
 * even and equal. The words are copied one by one as relaxed atomics, so that a torn copy is
 * only ever detected, never undefined. */
static inline void velmorant_image_begin_write(uint32_t* seq) {
  __atomic_store_n(seq, __atomic_load_n(seq, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

static inline void velmorant_image_end_write(uint32_t* seq) {
  __atomic_store_n(seq, __atomic_load_n(seq, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELEASE);
}

static inline void velmorant_image_store_words(uint64_t* words, const void* from, size_t bytes,
                                               size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t w = 0;
    const size_t at = i * 8u;
    memcpy(&w, (const uint8_t*)from + at, bytes - at < 8u ? bytes - at : 8u);
    __atomic_store_n(&words[i], w, __ATOMIC_RELAXED);
  }
}

static inline void velmorant_image_load_words(const uint64_t* words, void* to, size_t bytes,
                                              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t w = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
    const size_t at = i * 8u;
    memcpy((uint8_t*)to + at, &w, bytes - at < 8u ? bytes - at : 8u);
  }
}

/* The even word a reader starts from; 0 (never written) or odd (being written) = no copy now. */
static inline uint32_t velmorant_image_begin_read(const uint32_t* seq) {
  const uint32_t s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
  return (s & 1u) != 0 ? 0 : s;
}

/* Whether what was copied since begin_read returned `begun` is whole. */
static inline int velmorant_image_end_read(const uint32_t* seq, uint32_t begun) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return begun != 0 && __atomic_load_n(seq, __ATOMIC_RELAXED) == begun;
}

/* Copies the latest outputs whole into `outputs` (1304 bytes), with their cycle and its nominal
 * start (either may be NULL). 0; ENODATA before the first cycle; EAGAIN when 1000 tries found the
 * host at work each time (a host stopped mid-write). */
static inline int velmorant_image_read_outputs(const velmorant_image* image, void* outputs,
                                               uint64_t* cycle, int64_t* start_ns) {
  if (__atomic_load_n(&image->outputs_seq, __ATOMIC_ACQUIRE) == 0) return ENODATA;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint32_t begun = velmorant_image_begin_read(&image->outputs_seq);
    if (begun == 0) continue;
    const uint64_t c = __atomic_load_n(&image->outputs_cycle, __ATOMIC_RELAXED);
    const int64_t t = __atomic_load_n(&image->outputs_start_ns, __ATOMIC_RELAXED);
    velmorant_image_load_words(image->outputs, outputs, VELMORANT_IMAGE_OUTPUTS_SIZE,
                               VELMORANT_IMAGE_OUTPUTS_WORDS);
    if (!velmorant_image_end_read(&image->outputs_seq, begun)) continue;
    if (cycle != NULL) *cycle = c;
    if (start_ns != NULL) *start_ns = t;
    return 0;
  }
  return EAGAIN;
}

/* Writes `inputs` (669 bytes) whole for the host's next cycle. One writer at a time. */
static inline void velmorant_image_write_inputs(velmorant_image* image, const void* inputs) {
  velmorant_image_begin_write(&image->inputs_seq);
  velmorant_image_store_words(image->inputs, inputs, VELMORANT_IMAGE_INPUTS_SIZE,
                              VELMORANT_IMAGE_INPUTS_WORDS);
  velmorant_image_end_write(&image->inputs_seq);
}

/* Waits until the `cycle` word differs from `seen` (the value the caller last saw) or
 * `timeout_ns` has passed (negative: no limit), without spinning; the word now. */
static inline uint32_t velmorant_image_wait(velmorant_image* image, uint32_t seen,
                                            int64_t timeout_ns) {
  __atomic_add_fetch(&image->waiters, 1u, __ATOMIC_SEQ_CST);
  uint32_t now = __atomic_load_n(&image->cycle, __ATOMIC_SEQ_CST);
  if (now == seen) {
    struct timespec limit;
    limit.tv_sec = (time_t)(timeout_ns / 1000000000);
    limit.tv_nsec = (long)(timeout_ns % 1000000000);
    /* Not FUTEX_PRIVATE_FLAG: the word lies in memory other processes share. */
    syscall(SYS_futex, &image->cycle, FUTEX_WAIT, seen, timeout_ns < 0 ? NULL : &limit, NULL, 0);
    now = __atomic_load_n(&image->cycle, __ATOMIC_SEQ_CST);
  }
  __atomic_sub_fetch(&image->waiters, 1u, __ATOMIC_SEQ_CST);
  return now;
}

/* A little-endian value of an area at `offset` (+ 8 * axis for the arrays). */
static inline double velmorant_image_f64(const void* area, size_t offset, int axis) {
  double v;
  memcpy(&v, (const uint8_t*)area + offset + 8u * (size_t)axis, sizeof v);
  return v;
}
static inline void velmorant_image_set_f64(void* area, size_t offset, int axis, double value) {
  memcpy((uint8_t*)area + offset + 8u * (size_t)axis, &value, sizeof value);
}
static inline int32_t velmorant_image_i32(const void* area, size_t offset) {
  int32_t v;
  memcpy(&v, (const uint8_t*)area + offset, sizeof v);
  return v;
}
static inline uint32_t velmorant_image_u32(const void* area, size_t offset) {
  uint32_t v;
  memcpy(&v, (const uint8_t*)area + offset, sizeof v);
  return v;
}

#ifdef __cplusplus
}
#endif

#endif
