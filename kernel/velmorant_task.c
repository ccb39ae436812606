// SPDX-License-Identifier: GPL-2.0 OR MIT
/* The task thread: SCHED_FIFO, absolute deadlines on CLOCK_MONOTONIC, skipped periods counted. */
#include <linux/err.h>
#include <linux/hrtimer.h>
#include <linux/kthread.h>
#include <linux/ktime.h>
#include <linux/sched.h>
#include <asm/fpu/api.h>

#include "velmorant_kernel.h"

static struct task_struct *task_thread;

static void vk_sleep_until(ktime_t deadline)
{
	while (!kthread_should_stop() && ktime_before(ktime_get(), deadline)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout_range(&deadline, 0, HRTIMER_MODE_ABS);
	}
	__set_current_state(TASK_RUNNING);
}

static int vk_task_run(void *data)
{
	const s64 period = (s64)(uintptr_t)data;
	s64 deadline = ktime_get_ns() + period;

	while (!kthread_should_stop()) {
		s64 end;

		vk_sleep_until(ns_to_ktime(deadline));
		if (kthread_should_stop())
			break;
		/* No sleep inside: the cycle only polls and sends without waiting. */
		kernel_fpu_begin();
		velmorant_host_cycle(deadline);
		kernel_fpu_end();
		atomic64_inc(&velmorant_counters.cycles);

		deadline += period;
		end = ktime_get_ns();
		if (end > deadline) {
			/* Late by one or more periods: catching up would run cycles back to back. */
			const s64 missed = div64_s64(end - deadline, period) + 1;

			deadline += missed * period;
			atomic64_add(missed, &velmorant_counters.overruns);
		}
	}
	return 0;
}

int vk_task_start(uint32_t period_ns)
{
	struct task_struct *thread;
	bool suspended;

	if (task_thread || period_ns == 0)
		return -EINVAL;
	suspended = vk_sleep_begin();
	thread = kthread_create(vk_task_run, (void *)(uintptr_t)period_ns, "velmorant-task");
	if (!IS_ERR(thread)) {
		sched_set_fifo(thread);
		task_thread = thread;
		wake_up_process(thread);
	}
	vk_sleep_end(suspended);
	if (IS_ERR(thread))
		vk_note_load_error(PTR_ERR(thread));
	return IS_ERR(thread) ? PTR_ERR(thread) : 0;
}

void vk_task_stop(void)
{
	bool suspended;

	if (!task_thread)
		return;
	suspended = vk_sleep_begin();
	kthread_stop(task_thread);
	vk_sleep_end(suspended);
	task_thread = NULL;
}
