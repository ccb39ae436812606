/* velmorant_image_probe: a consumer of one module's shared image that measures how soon after a
 * cycle's nominal start it wakes with that cycle's outputs, beside what the task itself reports.
 * For scripts/measure-image-link.
 *
 *   velmorant_image_probe /NAME [--cycles N] [--rt-priority P] [--cpu C]
 *
 * Prints one line: cycles read, cycles missed, and the wake-up after the cycle's start [us]:
 * median, p99, p99.9, max. Exit 0; 1 when the image cannot be opened. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imagelink/velmorant_image.h"

#define BUCKETS 20000 /* 1 us each, up to 20 ms; the last holds everything later */

static int64_t probe_now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static double probe_percentile(const uint64_t* buckets, uint64_t count, double share) {
  const uint64_t rank = (uint64_t)(share * (double)count + 0.999999);
  uint64_t seen = 0;
  for (int i = 0; i < BUCKETS; ++i) {
    seen += buckets[i];
    if (seen >= rank) return (double)(i + 1);
  }
  return (double)BUCKETS;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: velmorant_image_probe /NAME [--cycles N] [--rt-priority P] [--cpu C]\n");
    return 2;
  }
  long cycles = 10000;
  int priority = 0;
  int cpu = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--cycles") == 0) cycles = atol(argv[i + 1]);
    if (strcmp(argv[i], "--rt-priority") == 0) priority = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--cpu") == 0) cpu = atoi(argv[i + 1]);
  }
  if (priority > 0) {
    struct sched_param p = {0};
    p.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0)
      perror("velmorant_image_probe: SCHED_FIFO refused");
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0)
      perror("velmorant_image_probe: affinity refused");
  }
  velmorant_image* image = NULL;
  for (int attempt = 0; attempt < 500 && image == NULL; ++attempt) {
    image = velmorant_image_open(argv[1]);
    if (image == NULL) usleep(10000);
  }
  if (image == NULL) {
    fprintf(stderr, "velmorant_image_probe: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  static uint64_t buckets[BUCKETS];
  uint8_t outputs[VELMORANT_IMAGE_OUTPUTS_SIZE];
  uint64_t read = 0, missed = 0, last = 0;
  int64_t maxNs = 0;
  uint32_t seen = __atomic_load_n(&image->cycle, __ATOMIC_ACQUIRE);
  while ((long)read < cycles &&
         __atomic_load_n(&image->host_state, __ATOMIC_ACQUIRE) == VELMORANT_IMAGE_RUNNING) {
    seen = velmorant_image_wait(image, seen, 200000000);
    const int64_t wake = probe_now_ns();
    uint64_t cycle = 0;
    int64_t start = 0;
    if (velmorant_image_read_outputs(image, outputs, &cycle, &start) != 0 || cycle == last)
      continue;
    if (last != 0 && cycle > last + 1) missed += cycle - last - 1;
    last = cycle;
    const int64_t after = wake - start;
    if (after > maxNs) maxNs = after;
    int64_t bucket = after / 1000;
    if (bucket < 0) bucket = 0;
    if (bucket >= BUCKETS) bucket = BUCKETS - 1;
    ++buckets[bucket];
    ++read;
  }
  printf(
      "probe: cycles %llu missed %llu wake-after-start-us median %.0f p99 %.0f p99.9 %.0f max "
      "%.1f\n",
      (unsigned long long)read, (unsigned long long)missed, probe_percentile(buckets, read, 0.5),
      probe_percentile(buckets, read, 0.99), probe_percentile(buckets, read, 0.999), (double)maxNs / 1000.0);
  velmorant_image_close(image);
  return 0;
}
