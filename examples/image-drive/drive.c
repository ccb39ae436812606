/* A simulated drive beside `velmorant run --image-shm NAME`: it waits for each cycle, reads the
 * first module's position set-points, follows each with a first-order lag and writes its actual
 * positions back with useActualPositions set, so that the module shapes from where this drive
 * is. At the end one line: the cycles followed, those missed, the largest following error.
 *
 *   velmorant_image_drive NAME [--lag-ms T] [--axes N] [--cycles N] [--start POS]
 *                         [--watch] [--dump FILE] [--wait-ms MS]
 *
 * C99 on the one installed header; build it beside an install with
 *   cc -I<prefix>/include drive.c -lm -o drive
 * Exit 0 when the run ended or --cycles were followed, 1 when the image cannot be had or the run
 * vanished without ending, 2 for bad arguments. */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velmorant/imagelink/velmorant_image.h>

struct options {
  const char* name;
  double lag_s;     /* time constant T */
  int axes;         /* driven from axis 0 */
  uint64_t cycles;  /* 0: until the run ends */
  double start;     /* NAN: start where the first set-point is */
  int watch;        /* only read, never write the inputs */
  const char* dump; /* CSV of every cycle read */
  int64_t wait_ns;  /* for the image to appear */
};

static int usage(const char* why) {
  fprintf(stderr,
          "velmorant_image_drive: %s\n"
          "usage: velmorant_image_drive NAME [--lag-ms T] [--axes N] [--cycles N] [--start POS] "
          "[--watch] [--dump FILE] [--wait-ms MS]\n",
          why);
  return 2;
}

static int parse_number(const char* text, double low, double high, double* out) {
  char* end = NULL;
  errno = 0;
  const double v = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return -1;
  *out = v;
  return 0;
}

static int parse(int argc, char** argv, struct options* o) {
  o->name = NULL;
  o->lag_s = 0.020;
  o->axes = VELMORANT_IMAGE_AXES;
  o->cycles = 0;
  o->start = NAN;
  o->watch = 0;
  o->dump = NULL;
  o->wait_ns = 5000000000LL;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    double v = 0;
    if (strcmp(a, "--watch") == 0) {
      o->watch = 1;
      continue;
    }
    if (a[0] != '-') {
      if (o->name != NULL) return usage("one NAME only");
      o->name = a;
      continue;
    }
    if (i + 1 >= argc) return usage("an option without its value");
    const char* value = argv[++i];
    if (strcmp(a, "--lag-ms") == 0 && parse_number(value, 0.001, 1e9, &v) == 0) {
      o->lag_s = v / 1000.0;
    } else if (strcmp(a, "--axes") == 0 && parse_number(value, 1, VELMORANT_IMAGE_AXES, &v) == 0 &&
               v == floor(v)) {
      o->axes = (int)v;
    } else if (strcmp(a, "--cycles") == 0 && parse_number(value, 1, 1e15, &v) == 0 &&
               v == floor(v)) {
      o->cycles = (uint64_t)v;
    } else if (strcmp(a, "--start") == 0 && parse_number(value, -1e15, 1e15, &v) == 0) {
      o->start = v;
    } else if (strcmp(a, "--wait-ms") == 0 && parse_number(value, 0, 3.6e6, &v) == 0) {
      o->wait_ns = (int64_t)(v * 1e6);
    } else if (strcmp(a, "--dump") == 0) {
      o->dump = value;
    } else {
      fprintf(stderr, "velmorant_image_drive: %s %s: ", a, value);
      return usage("unknown option or bad value");
    }
  }
  return o->name == NULL ? usage("NAME is missing") : 0;
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* The run may start after this drive: try until the object is there and whole. */
static velmorant_image* open_when_there(const char* path, int64_t wait_ns) {
  const int64_t until = now_ns() + wait_ns;
  for (;;) {
    velmorant_image* image = velmorant_image_open(path);
    if (image != NULL || (errno != ENOENT && errno != EPROTO) || now_ns() >= until) return image;
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, NULL);
  }
}

static int host_gone(const velmorant_image* image) {
  return kill(image->host_pid, 0) != 0 && errno == ESRCH;
}

int main(int argc, char** argv) {
  struct options o;
  const int bad = parse(argc, argv, &o);
  if (bad != 0) return bad;
  char path[256];
  if (velmorant_image_name(o.name, 0, path, sizeof path) != 0) {
    return usage("NAME: 1 to 200 characters without '/'");
  }
  FILE* dump = NULL;
  if (o.dump != NULL && (dump = fopen(o.dump, "w")) == NULL) {
    fprintf(stderr, "velmorant_image_drive: %s: %s\n", o.dump, strerror(errno));
    return 1;
  }
  velmorant_image* image = open_when_there(path, o.wait_ns);
  if (image == NULL) {
    fprintf(stderr, "velmorant_image_drive: %s: %s\n", path, strerror(errno));
    if (dump != NULL) fclose(dump);
    return 1;
  }
  if (dump != NULL) {
    fprintf(dump, "cycle,currentSequence,queuedFrames");
    for (int k = 0; k < o.axes; ++k) fprintf(dump, ",p%d", k);
    fprintf(dump, "\n");
  }

  const double dt = image->cycle_time_ns * 1e-9;
  double actual[VELMORANT_IMAGE_AXES];
  uint8_t outputs[VELMORANT_IMAGE_OUTPUTS_SIZE];
  uint8_t inputs[VELMORANT_IMAGE_INPUTS_SIZE];
  memset(inputs, 0, sizeof inputs);
  inputs[VELMORANT_IN_USE_ACTUAL_POSITIONS] = 1;
  uint64_t last = 0, followed = 0, missed = 0;
  double worst = 0;
  int ended = 0, vanished = 0;
  uint32_t seen = __atomic_load_n(&image->cycle, __ATOMIC_ACQUIRE);

  while (o.cycles == 0 || followed < o.cycles) {
    /* The host may be killed rather than end: look at its process now and then. */
    const uint32_t now = velmorant_image_wait(image, seen, 500000000);
    /* The end moves the word too: the last cycle's outputs may still be unread. */
    ended = __atomic_load_n(&image->host_state, __ATOMIC_ACQUIRE) != VELMORANT_IMAGE_RUNNING;
    if (now == seen && !ended) {
      if (host_gone(image)) {
        vanished = 1;
        break;
      }
      continue;
    }
    seen = now;
    uint64_t cycle = 0;
    if (velmorant_image_read_outputs(image, outputs, &cycle, NULL) != 0 || cycle <= last) {
      if (ended) break;
      continue;
    }
    /* The counter tells what this drive slept through; it moves the time it covers all the same. */
    const uint64_t steps = last == 0 ? 1 : cycle - last;
    if (last != 0) missed += steps - 1;
    const double alpha = fmin(1.0, (double)steps * dt / o.lag_s);
    for (int k = 0; k < VELMORANT_IMAGE_AXES; ++k) {
      const double command = velmorant_image_f64(outputs, VELMORANT_OUT_POSITIONS, k);
      if (k >= o.axes) {
        /* Axes this drive does not play stand where their set-points are: the module's own. */
        actual[k] = command;
        continue;
      }
      if (last == 0) actual[k] = isnan(o.start) ? command : o.start;
      actual[k] += (command - actual[k]) * alpha;
      const double error = fabs(command - actual[k]);
      if (error > worst) worst = error;
    }
    last = cycle;
    ++followed;
    if (!o.watch) {
      for (int k = 0; k < VELMORANT_IMAGE_AXES; ++k) {
        velmorant_image_set_f64(inputs, VELMORANT_IN_ACTUAL_POSITIONS, k, actual[k]);
      }
      velmorant_image_write_inputs(image, inputs);
    }
    if (dump != NULL) {
      fprintf(dump, "%llu,%d,%d", (unsigned long long)cycle,
              (int)velmorant_image_i32(outputs, VELMORANT_OUT_CURRENT_SEQUENCE),
              (int)velmorant_image_i32(outputs, VELMORANT_OUT_QUEUED_FRAMES));
      for (int k = 0; k < o.axes; ++k) {
        fprintf(dump, ",%.17g", velmorant_image_f64(outputs, VELMORANT_OUT_POSITIONS, k));
      }
      fprintf(dump, "\n");
    }
    if (ended) break;
  }
  velmorant_image_close(image);

  int failed = 0;
  if (dump != NULL && (ferror(dump) | fclose(dump)) != 0) {
    fprintf(stderr, "velmorant_image_drive: %s: %s\n", o.dump, strerror(errno));
    failed = 1;
  }
  printf(
      "velmorant_image_drive: followed %llu cycles, missed %llu, largest following error %.6g%s\n",
      (unsigned long long)followed, (unsigned long long)missed, worst,
      ended      ? ", the run ended"
      : vanished ? ", the run vanished without ending"
                 : "");
  return failed || vanished ? 1 : 0;
}
