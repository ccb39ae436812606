// SPDX-License-Identifier: GPL-2.0 OR MIT
/* Memory, frame pool, locks, sleeps and the log for the C++ side. */
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/vmalloc.h>
#include <asm/fpu/api.h>

#include "velmorant_kernel.h"

struct velmorant_counters velmorant_counters;

/*
 * The core may use vector registers anywhere, so the loader calls into it only inside
 * kernel_fpu_begin/end, which disables preemption. Its transitions do need to sleep (socket
 * set-up, the lock, allocations, a detach waiting for a cycle), and each of those host services
 * lets go of the bracket around the wait and takes it back. That is sound at a call: the x86-64
 * calling convention keeps no vector register live across one, and kernel_fpu_begin restores
 * the default MXCSR and x87 control word that the core expects. Only the loader is ever in such
 * a bracket; the task thread reaches nothing that sleeps.
 */
static struct task_struct *loader_in_bracket;

void vk_loader_enter(void)
{
	kernel_fpu_begin();
	loader_in_bracket = current;
}

void vk_loader_leave(void)
{
	loader_in_bracket = NULL;
	kernel_fpu_end();
}

bool vk_sleep_begin(void)
{
	if (loader_in_bracket == current) {
		vk_loader_leave();
		return true;
	}
	if (!preemptible())
		atomic64_inc(&velmorant_counters.bracket_sleeps);
	WARN_ONCE(!preemptible(), "velmorant: a sleeping host service was called in atomic context\n");
	return false;
}

void vk_sleep_end(bool suspended)
{
	if (suspended)
		vk_loader_enter();
}

void *vk_alloc(size_t size)
{
	bool suspended = vk_sleep_begin();
	void *block = kmalloc(size == 0 ? 1 : size, GFP_KERNEL);

	vk_sleep_end(suspended);
	if (block)
		atomic64_inc(&velmorant_counters.blocks_outstanding);
	return block;
}

void vk_free(void *block)
{
	if (!block)
		return;
	if (vk_pool_give(block))
		return;
	kfree(block);
	atomic64_dec(&velmorant_counters.blocks_outstanding);
}

/* The frame pool: blocks in one vmalloc'ed area, a free stack of indices under a spinlock held
 * for a few instructions. */
static DEFINE_SPINLOCK(pool_lock);
static u8 *pool_blocks;
static u32 *pool_free;
static size_t pool_count, pool_stride, pool_top;

int vk_pool_create(size_t count, size_t stride)
{
	bool suspended = vk_sleep_begin();
	size_t i;

	pool_blocks = vmalloc(count * stride);
	pool_free = vmalloc(count * sizeof(*pool_free));
	vk_sleep_end(suspended);
	if (!pool_blocks || !pool_free) {
		vk_pool_destroy();
		return -ENOMEM;
	}
	/* Written through now, so that no page is first touched by the task thread. */
	memset(pool_blocks, 0xA5, count * stride);
	for (i = 0; i < count; ++i)
		pool_free[i] = count - 1 - i;
	pool_count = count;
	pool_stride = stride;
	pool_top = count;
	return 0;
}

void vk_pool_destroy(void)
{
	vfree(pool_blocks);
	vfree(pool_free);
	pool_blocks = NULL;
	pool_free = NULL;
	pool_count = 0;
	pool_top = 0;
}

void *vk_pool_take(void)
{
	unsigned long flags;
	void *block = NULL;

	spin_lock_irqsave(&pool_lock, flags);
	if (pool_top > 0)
		block = pool_blocks + (size_t)pool_free[--pool_top] * pool_stride;
	spin_unlock_irqrestore(&pool_lock, flags);
	if (block)
		atomic64_inc(&velmorant_counters.blocks_outstanding);
	return block;
}

int vk_pool_give(void *block)
{
	uintptr_t address = (uintptr_t)block, first = (uintptr_t)pool_blocks;
	unsigned long flags;

	if (!pool_blocks || address < first || address - first >= pool_count * pool_stride)
		return 0;
	spin_lock_irqsave(&pool_lock, flags);
	pool_free[pool_top++] = (address - first) / pool_stride;
	spin_unlock_irqrestore(&pool_lock, flags);
	atomic64_dec(&velmorant_counters.blocks_outstanding);
	return 1;
}

void *vk_mutex_create(void)
{
	struct mutex *mutex = vk_alloc(sizeof(*mutex));

	if (mutex)
		mutex_init(mutex);
	return mutex;
}

void vk_mutex_destroy(void *mutex)
{
	if (mutex)
		mutex_destroy(mutex);
	vk_free(mutex);
}

void vk_mutex_lock(void *mutex)
{
	bool suspended;

	/* Uncontended, as it is on the loader alone, it never has to let go of the bracket. */
	if (mutex_trylock(mutex))
		return;
	suspended = vk_sleep_begin();
	mutex_lock(mutex);
	vk_sleep_end(suspended);
}

void vk_mutex_unlock(void *mutex)
{
	mutex_unlock(mutex);
}

void vk_sleep_us(uint32_t us)
{
	bool suspended = vk_sleep_begin();

	usleep_range(us, us + us / 2 + 1);
	vk_sleep_end(suspended);
}

static const char *vk_level_label(uint32_t flags)
{
	switch (flags) {
	case 0x84: /* error */
	case 0x14: /* parameter failure */
		return "error";
	case 0x82:
		return "warning";
	case 0x81:
		return "information";
	case 0x80:
		return "detail";
	default:
		return "log";
	}
}

void vk_log(uint32_t flags, const char *format, va_list args)
{
	char line[256];
	const char *label = vk_level_label(flags);

	vsnprintf(line, sizeof(line), format, args);
	switch (flags) {
	case 0x84:
	case 0x14:
		pr_err("velmorant: [%s] %s\n", label, line);
		break;
	case 0x82:
		pr_warn("velmorant: [%s] %s\n", label, line);
		break;
	default:
		pr_info("velmorant: [%s] %s\n", label, line);
		break;
	}
}
