// SPDX-License-Identifier: GPL-2.0 OR MIT
/* velmorant.ko: module parameters, load and unload. */
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "velmorant_kernel.h"
#include "velmorant_params.h"

/* The kernel's own ushort and uint parsers take 0, and report a value out of range as ERANGE
 * rather than as a bad parameter. */
static int vk_set_port(const char *text, const struct kernel_param *kp)
{
	return vk_parse_port(text, kp->arg);
}

static int vk_set_cycle_us(const char *text, const struct kernel_param *kp)
{
	return vk_parse_cycle_us(text, kp->arg);
}

static const struct kernel_param_ops vk_port_ops = { .set = vk_set_port, .get = param_get_ushort };
static const struct kernel_param_ops vk_cycle_us_ops = {
	.set = vk_set_cycle_us,
	.get = param_get_uint,
};

static ushort port = 48898;
module_param_cb(port, &vk_port_ops, &port, 0444);
MODULE_PARM_DESC(port, "UDP port of the module on 127.0.0.1, 1 to 65535");

static uint cycle_us = 1000;
module_param_cb(cycle_us, &vk_cycle_us_ops, &cycle_us, 0444);
MODULE_PARM_DESC(cycle_us, "Task period [us], 10 to 1000000");

static bool bypass;
module_param(bypass, bool, 0444);
MODULE_PARM_DESC(bypass, "Written into the inputs' bypassShaping before every cycle");

static char *status_to = "127.0.0.1:6002";
module_param(status_to, charp, 0444);
MODULE_PARM_DESC(status_to, "Status destination A.B.C.D:PORT");

static short status_repeat_ms = -1;
module_param(status_repeat_ms, short, 0444);
MODULE_PARM_DESC(status_repeat_ms, "Status repeat [ms]; negative = off, 0 = on change");

static char *message_to = "127.0.0.1:6001";
module_param(message_to, charp, 0444);
MODULE_PARM_DESC(message_to, "Text destination A.B.C.D:PORT");

static char *message = "";
module_param(message, charp, 0444);
MODULE_PARM_DESC(message, "Text posted once in the first cycle in OP");

static unsigned char status;
module_param(status, byte, 0444);
MODULE_PARM_DESC(status, "Status value written into the inputs before every cycle");

static int trace_level = 4;
module_param(trace_level, int, 0444);
MODULE_PARM_DESC(trace_level, "The module's PID_TraceLevel");

static int vk_check_endpoint(const char *name, const char *text, u32 *address, u16 *port_out)
{
	int error = vk_parse_endpoint(text, address, port_out);

	if (error)
		pr_err("velmorant: %s must be A.B.C.D:PORT (0-255, port 1-65535), not \"%s\"\n", name,
		       text ? text : "");
	return error;
}

/* The errno a load failed with: the one a host service met, else the closest to the code. */
static int vk_load_errno(int32_t hr)
{
	int error = vk_take_load_error();

	if (error)
		return error;
	switch ((u32)hr) {
	case 0x8007000Eu: /* E_OUTOFMEMORY */
	case 0x9811070Au: /* kOutOfMemory */
	case 0xC000009Au: /* kStatusInsufficientResources */
		return -ENOMEM;
	case 0x9811070Bu: /* kInvalidParameter */
		return -EINVAL;
	default:
		return -EIO;
	}
}

static int __init velmorant_init(void)
{
	struct velmorant_settings settings = {
		.port = port,
		.cycle_ns = cycle_us * 1000,
		.bypass = bypass,
		.status = status,
		.status_repeat_ms = status_repeat_ms,
		.trace_level = trace_level,
		.message = message ? message : "",
	};
	int32_t hr;
	int error;

	error = vk_check_endpoint("status_to", status_to, &settings.status_address,
				  &settings.status_port);
	if (!error)
		error = vk_check_endpoint("message_to", message_to, &settings.message_address,
					  &settings.message_port);
	if (error)
		return error;
	error = vk_records_create();
	if (error)
		return error;

	vk_take_load_error();
	vk_loader_enter();
	hr = velmorant_host_start(&settings);
	vk_loader_leave();
	if (hr < 0) {
		error = vk_load_errno(hr);
		pr_err("velmorant: load failed: 0x%08X, error %d\n", (u32)hr, error);
		vk_records_destroy();
		vk_pool_destroy();
		return error;
	}
	pr_info("velmorant: in OP on 127.0.0.1:%u, cycle %u us\n", port, cycle_us);
	return 0;
}

static void __exit velmorant_exit(void)
{
	struct velmorant_counters *c = &velmorant_counters;
	s64 references;

	vk_loader_enter();
	references = velmorant_host_stop();
	vk_loader_leave();
	pr_info("velmorant: unloaded: blocks outstanding %lld, references %lld, cycles %lld, "
		"overruns %lld, records lost %lld\n",
		atomic64_read(&c->blocks_outstanding), references, atomic64_read(&c->cycles),
		atomic64_read(&c->overruns), atomic64_read(&c->records_lost));
	if (atomic64_read(&c->bracket_sleeps))
		pr_warn("velmorant: %lld sleeping calls in atomic context\n",
			atomic64_read(&c->bracket_sleeps));
	if (atomic64_read(&c->pool_refused))
		pr_warn("velmorant: %lld frame blocks given back twice or misplaced, refused\n",
			atomic64_read(&c->pool_refused));
	vk_records_destroy();
	vk_pool_destroy();
}

module_init(velmorant_init);
module_exit(velmorant_exit);

MODULE_DESCRIPTION("Velmorant Interface: the set-point module in a kernel task");
/* The project is MIT-licensed; the kernel services the host uses are exported to GPL-compatible
 * modules only, and a dual licence is one. */
MODULE_LICENSE("Dual MIT/GPL");
