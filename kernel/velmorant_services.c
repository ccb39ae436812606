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
#include "velmorant_pool.h"

struct velmorant_counters velmorant_counters;

/*
 * The core may use vector registers anywhere, so the loader calls into it only inside
 * kernel_fpu_begin/end, which disables preemption. Its transitions do need to sleep (socket
 * set-up, the lock, allocations, a detach waiting for a cycle), and each of those host services
 * lets go of the bracket around the wait and takes it back. That is sound at a call: the x86-64
 * calling convention keeps no vector register live across one, and kernel_fpu_begin restores
 * the default MXCSR and x87 control word that the core expects. Only the loader is ever in such
 * a bracket; the task thread reaches nothing that sleeps, and an allocation that it would reach
 * is refused.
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

/* With the preemption count compiled out, preemptible() is always false: nothing can be told. */
static bool vk_atomic_context(void)
{
	return IS_ENABLED(CONFIG_PREEMPT_COUNT) && !preemptible();
}

static void vk_count_bracket_sleep(void)
{
	atomic64_inc(&velmorant_counters.bracket_sleeps);
	WARN_ONCE(1, "velmorant: a sleeping host service was called in atomic context\n");
}

bool vk_sleep_begin(void)
{
	if (loader_in_bracket == current) {
		vk_loader_leave();
		return true;
	}
	if (vk_atomic_context())
		vk_count_bracket_sleep();
	return false;
}

void vk_sleep_end(bool suspended)
{
	if (suspended)
		vk_loader_enter();
}

/* An allocation can fail where a wait cannot: in atomic context (the task thread in its bracket)
 * it is refused rather than made to sleep there. */
static bool vk_may_allocate(void)
{
	if (loader_in_bracket == current || !vk_atomic_context())
		return true;
	vk_count_bracket_sleep();
	return false;
}

static int load_error;

void vk_note_load_error(int error)
{
	if (!load_error)
		load_error = error;
}

int vk_take_load_error(void)
{
	int error = load_error;

	load_error = 0;
	return error;
}

void *vk_alloc(size_t size)
{
	bool suspended;
	void *block;

	if (!vk_may_allocate())
		return NULL;
	suspended = vk_sleep_begin();
	block = kmalloc(size == 0 ? 1 : size, GFP_KERNEL);
	vk_sleep_end(suspended);
	if (!block) {
		vk_note_load_error(-ENOMEM);
		return NULL;
	}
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

/* The frame pool (velmorant_pool.h) under a spinlock held for a few instructions. */
static DEFINE_SPINLOCK(pool_lock);
static struct vk_pool pool;

static void vk_pool_free_areas(u8 *blocks, u32 *free, u8 *is_free)
{
	vfree(blocks);
	vfree(free);
	vfree(is_free);
}

int vk_pool_create(size_t count, size_t stride)
{
	bool suspended;
	u8 *blocks, *is_free;
	u32 *free;

	if (pool.blocks || count == 0 || count > U32_MAX || stride == 0 ||
	    count > SIZE_MAX / stride)
		return -EINVAL;
	if (!vk_may_allocate())
		return -EWOULDBLOCK;
	/* Allocated, written through and, on failure, freed all outside the bracket: vfree may sleep
	 * as vmalloc does, and no page is first touched by the task thread. */
	suspended = vk_sleep_begin();
	blocks = vmalloc(count * stride);
	free = vmalloc(count * sizeof(*free));
	is_free = vmalloc(count);
	if (!blocks || !free || !is_free) {
		vk_pool_free_areas(blocks, free, is_free);
		vk_sleep_end(suspended);
		vk_note_load_error(-ENOMEM);
		return -ENOMEM;
	}
	memset(blocks, 0xA5, count * stride);
	vk_pool_init(&pool, blocks, free, is_free, count, stride);
	vk_sleep_end(suspended);
	return 0;
}

/* Outside any bracket: at unload, or when the load failed. */
void vk_pool_destroy(void)
{
	struct vk_pool gone = pool;

	memset(&pool, 0, sizeof(pool));
	vk_pool_free_areas(gone.blocks, gone.free, gone.is_free);
}

void *vk_pool_take(void)
{
	unsigned long flags;
	void *block;

	spin_lock_irqsave(&pool_lock, flags);
	block = vk_pool_pop(&pool);
	spin_unlock_irqrestore(&pool_lock, flags);
	if (block)
		atomic64_inc(&velmorant_counters.blocks_outstanding);
	return block;
}

int vk_pool_give(void *block)
{
	enum vk_pool_give_result result;
	unsigned long flags;

	spin_lock_irqsave(&pool_lock, flags);
	result = vk_pool_push(&pool, block);
	spin_unlock_irqrestore(&pool_lock, flags);
	if (result == VK_POOL_GIVEN)
		atomic64_dec(&velmorant_counters.blocks_outstanding);
	else if (result == VK_POOL_REFUSED)
		atomic64_inc(&velmorant_counters.pool_refused);
	return result != VK_POOL_NOT_OURS;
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
