/* What the C files of the kernel host share among themselves. */
#ifndef VELMORANT_KERNEL_H
#define VELMORANT_KERNEL_H

#include <linux/atomic.h>
#include <linux/types.h>

#include "KernelShim.h"

/* Counters of what the host did, read by debugfs and the unload line. */
struct velmorant_counters {
	atomic64_t cycles;
	atomic64_t overruns;
	atomic64_t datagrams_received;
	atomic64_t datagrams_sent;
	atomic64_t blocks_outstanding;
	atomic64_t records_lost;
	atomic64_t bracket_sleeps; /* sleeping calls that found no bracket to let go of */
	atomic64_t pool_refused; /* frame blocks given back twice, or not at a block's start */
};

extern struct velmorant_counters velmorant_counters;

/* Calls into the C++ side from the loader thread run between these. */
void vk_loader_enter(void);
void vk_loader_leave(void);
/* Around anything that may sleep: lets go of the loader's bracket if the caller is in it. */
bool vk_sleep_begin(void);
void vk_sleep_end(bool suspended);

/* A host service that fails during the load notes its errno; the first one since the last take
 * is what the load returns, as the host's result codes cannot carry it. Loader thread. */
void vk_note_load_error(int error);
int vk_take_load_error(void);

int vk_records_create(void);
void vk_records_destroy(void);

#endif
