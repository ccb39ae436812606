// SPDX-License-Identifier: GPL-2.0 OR MIT
/* The receive thread's wake-up: who asks for it (an arrival, the task after its bracket, a log
 * line) and the thread that answers, apart from both so that neither needs the other. */
#include <linux/atomic.h>
#include <linux/sched.h>

#include "velmorant_kernel.h"

static struct task_struct *io_thread;
/* Set (with a wake) by an arrival; set by the task, which wakes the thread after its bracket. */
static atomic_t io_wanted = ATOMIC_INIT(0);
static atomic_t io_kick = ATOMIC_INIT(0);

void vk_io_set_thread(struct task_struct *thread)
{
	WRITE_ONCE(io_thread, thread);
}

void vk_io_wake(void)
{
	struct task_struct *thread = READ_ONCE(io_thread);

	atomic_set(&io_wanted, 1);
	if (thread)
		wake_up_process(thread);
}

void vk_io_want_more(void)
{
	atomic_set(&io_wanted, 1);
}

bool vk_io_take_wanted(void)
{
	return atomic_xchg(&io_wanted, 0) != 0;
}

void vk_io_request(void)
{
	atomic_set(&io_kick, 1);
}

void vk_io_kick(void)
{
	if (atomic_read(&io_kick) && atomic_xchg(&io_kick, 0))
		vk_io_wake();
}
