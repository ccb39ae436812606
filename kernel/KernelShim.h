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

/* UDP on 127.0.0.1: a bound, non-blocking socket; null and *error (negative errno) on failure. */
void *vk_udp_open(uint16_t port, int *error);
void vk_udp_close(void *socket);
/* One pending datagram into `buffer`: its length, -EAGAIN when none waits, another negative errno
 * on failure. *truncated is set when it did not fit. Never sleeps. */
int vk_udp_receive(void *socket, void *buffer, uint32_t capacity, uint32_t *sender_address,
		   uint16_t *sender_port, int *truncated);
/* 0 when the whole datagram went out, a negative errno otherwise. Never sleeps. */
int vk_udp_send(void *socket, uint32_t address, uint16_t port, const void *data, uint32_t length);

/* The task thread: calls velmorant_host_cycle every `period_ns`. */
int vk_task_start(uint32_t period_ns);
void vk_task_stop(void);

/* Appends the outputs of the cycle just run to the ring of records. Task thread. */
void vk_record_cycle(const void *outputs, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
