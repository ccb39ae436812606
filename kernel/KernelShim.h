/* The seam between the kernel host's C++ objects and the kernel: plain C types only, so that the
 * C++ side never sees a kernel header and the C side never sees the core. */
#ifndef VELMORANT_KERNEL_SHIM_H
#define VELMORANT_KERNEL_SHIM_H

#ifdef __KERNEL__
#include <linux/stdarg.h>
#include <linux/types.h>
#else
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the module parameters ask of the host; addresses as the core stores them (first octet in
 * the lowest-addressed byte). */
struct velmorant_settings {
	uint16_t port;
	uint32_t cycle_ns;
	uint8_t bypass;
	uint8_t status;
	uint32_t status_address;
	uint16_t status_port;
	int16_t status_repeat_ms;
	uint32_t message_address;
	uint16_t message_port;
	int32_t trace_level;
	const char *message; /* never null; empty = none */
};

/* Implemented in C++: every call runs inside the caller's FPU bracket. */

/* Loads the driver and brings the module to OP with its task running; 0 or the failing code,
 * with everything taken down again. Loader thread only. */
int32_t velmorant_host_start(const struct velmorant_settings *settings);
/* Takes everything down; returns the references the host's objects still hold. Loader thread. */
int64_t velmorant_host_stop(void);
/* One task cycle for the cycle whose deadline is `start_ns` (CLOCK_MONOTONIC). Task thread. */
void velmorant_host_cycle(int64_t start_ns);

/* Implemented in C. Anything that may sleep lets go of the loader's FPU bracket around the wait
 * and takes it again; the task thread never reaches those. */

void *vk_alloc(size_t size);
void vk_free(void *block);
/* Frame blocks: a pool of `count` blocks of `stride` bytes, made once at load. */
int vk_pool_create(size_t count, size_t stride);
void vk_pool_destroy(void);
void *vk_pool_take(void);
/* Returns 1 if `block` lies in the pool: given back, or refused and counted when it is free
 * already or not a block's start. 0 otherwise. */
int vk_pool_give(void *block);

void *vk_mutex_create(void);
void vk_mutex_destroy(void *mutex);
void vk_mutex_lock(void *mutex);
void vk_mutex_unlock(void *mutex);
void vk_sleep_us(uint32_t us);

/* One line of the object server's log, of message class `flags`. Any context. */
void vk_log(uint32_t flags, const char *format, va_list args);

/* UDP on 127.0.0.1. A channel is a bound socket that the receive thread drains into the
 * channel's inbox; sends go into one outbox that the same thread sends from once the cycle's
 * bracket has ended. So the task thread never calls the socket layer. */

/* One datagram waiting in an inbox; `data` stays valid until vk_udp_drop. */
struct vk_datagram {
	const void *data;
	uint32_t length;
	uint32_t sender_address;
	uint16_t sender_port;
	uint8_t truncated; /* it did not fit: no bytes kept */
};

/* A channel on 127.0.0.1:`port`; null and *error (negative errno) on failure. Loader thread. */
void *vk_udp_open(uint16_t port, int *error);
/* Loader thread, while no cycle uses the channel. */
void vk_udp_close(void *channel);
/* The oldest datagram of the inbox: 1 and *datagram, 0 when none waits, a negative errno once
 * after the receive thread saw the socket fail. Task thread; never sleeps. */
int vk_udp_peek(void *channel, struct vk_datagram *datagram);
/* Gives the room of the datagram vk_udp_peek answered back. Task thread; never sleeps. */
void vk_udp_drop(void *channel);
/* Queues a datagram for the receive thread to send: 0, -ENOBUFS when the outbox is full,
 * -EMSGSIZE when it can never fit. Task thread; never sleeps. */
int vk_udp_send(void *channel, uint32_t address, uint16_t port, const void *data,
		uint32_t length);

/* A line of the log from the C++ side: queued for the receive thread when the caller is the task
 * thread (rate-limited there), printed at once otherwise. */
void vk_host_log(uint32_t flags, const char *format, va_list args);

/* The task thread: calls velmorant_host_cycle every `period_ns`. */
int vk_task_start(uint32_t period_ns);
void vk_task_stop(void);

/* Appends the outputs of the cycle just run to the ring of records. Task thread. */
void vk_record_cycle(const void *outputs, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
