// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * Kernel UDP channels on 127.0.0.1 and the receive thread that serves them. The task thread's
 * cycle runs with preemption off, so it never calls the socket layer (its locks sleep on
 * PREEMPT_RT, and a loopback send delivers the datagram inline): the receive thread receives
 * into each channel's inbox and sends the outbox, both rings of one producer and one consumer.
 */
#include <linux/in.h>
#include <linux/inet.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/net.h>
#include <linux/ratelimit.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/socket.h>
#include <linux/uio.h>
#include <linux/vmalloc.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "velmorant_kernel.h"
#include "velmorant_ring.h"

/* Room for bursts of full datagrams, as the user-space host asks for. */
#define VK_RECEIVE_BUFFER_BYTES (8 * 1024 * 1024)
#define VK_CHANNELS 4
#define VK_DATAGRAM_BYTES 65536
/* Many cycles of the module's receive work, and at least 16 of the largest datagrams. */
#define VK_INBOX_BYTES (2u << 20)
/* A cycle sends a status and a text at most; this holds hundreds of cycles of them. */
#define VK_OUTBOX_BYTES (256u << 10)
/* Receives from one channel before the thread turns to the others and the outbox. */
#define VK_RECEIVE_BATCH 64

struct vk_channel {
	struct socket *sock;
	void (*data_ready)(struct sock *sk);
	struct vk_ring inbox;
	atomic_t error; /* a receive error not yet reported to the task */
	bool full; /* no room in the inbox: the task's drop wakes the thread, not an arrival */
	u16 port;
	u16 index;
};

/* The table changes on the loader, under channels_lock, which the receive thread holds while it
 * serves; the task uses only the channels it registered, between open and close. */
static DEFINE_MUTEX(channels_lock);
static struct vk_channel *channels[VK_CHANNELS];
static int channel_count;
static struct vk_ring outbox;
/* The receive thread, started with the first port and stopped with the last. */
static struct task_struct *io_thread;
static void vk_data_ready(struct sock *sk)
{
	struct vk_channel *channel;

	read_lock_bh(&sk->sk_callback_lock);
	channel = sk->sk_user_data;
	if (channel) {
		channel->data_ready(sk);
		if (!READ_ONCE(channel->full))
			vk_io_wake();
	}
	read_unlock_bh(&sk->sk_callback_lock);
}

/* True when more may wait than this batch took. */
static bool vk_io_receive(struct vk_channel *channel)
{
	int n;

	WRITE_ONCE(channel->full, false);
	for (n = 0; n < VK_RECEIVE_BATCH; ++n) {
		struct sockaddr_in sender = {};
		struct msghdr message = { .msg_name = &sender, .msg_namelen = sizeof(sender) };
		struct kvec vec;
		u8 *room = vk_ring_reserve(&channel->inbox, VK_DATAGRAM_BYTES);
		int length;
		bool truncated;

		if (!room) {
			/* Said before looking again: a drop in between sees it and wakes us. */
			WRITE_ONCE(channel->full, true);
			smp_mb();
			room = vk_ring_reserve(&channel->inbox, VK_DATAGRAM_BYTES);
			if (!room) {
				atomic64_inc(&velmorant_counters.inbox_full);
				return false;
			}
			WRITE_ONCE(channel->full, false);
		}
		vec.iov_base = room;
		vec.iov_len = VK_DATAGRAM_BYTES;
		length = kernel_recvmsg(channel->sock, &message, &vec, 1, VK_DATAGRAM_BYTES,
					MSG_DONTWAIT | MSG_TRUNC);
		if (length == -EAGAIN)
			return false;
		if (length < 0) {
			atomic_set(&channel->error, length);
			atomic64_inc(&velmorant_counters.receive_errors);
			return false;
		}
		truncated = (message.msg_flags & MSG_TRUNC) || length > VK_DATAGRAM_BYTES;
		vk_ring_commit(&channel->inbox, truncated ? 0 : length, sender.sin_addr.s_addr,
			       ntohs(sender.sin_port), channel->index, truncated);
		atomic64_inc(truncated ? &velmorant_counters.datagrams_truncated :
					 &velmorant_counters.datagrams_received);
	}
	return true;
}

static void vk_io_send(void)
{
	const struct vk_ring_entry *entry;

	if (!outbox.bytes)
		return;
	while ((entry = vk_ring_front(&outbox))) {
		struct vk_channel *channel = channels[entry->channel];
		struct sockaddr_in remote = {
			.sin_family = AF_INET,
			.sin_port = htons(entry->port),
			.sin_addr.s_addr = entry->address,
		};
		struct kvec vec = { .iov_base = (void *)(entry + 1), .iov_len = entry->length };
		struct msghdr message = {
			.msg_name = &remote,
			.msg_namelen = sizeof(remote),
			.msg_flags = MSG_DONTWAIT,
		};
		int sent = -ENOTCONN;

		if (channel)
			sent = kernel_sendmsg(channel->sock, &message, &vec, 1, entry->length);
		if (sent >= 0 && (u32)sent == entry->length)
			atomic64_inc(&velmorant_counters.datagrams_sent);
		else
			atomic64_inc(&velmorant_counters.send_failures);
		vk_ring_pop(&outbox);
	}
}

static void vk_io_serve(void)
{
	bool more = false;
	int i;

	mutex_lock(&channels_lock);
	/* The cycle's sends first: they wait for nothing. */
	vk_io_send();
	for (i = 0; i < VK_CHANNELS; ++i) {
		if (channels[i] && vk_io_receive(channels[i]))
			more = true;
	}
	mutex_unlock(&channels_lock);
	vk_log_drain();
	if (more)
		vk_io_want_more();
}

static int vk_io_run(void *unused)
{
	while (!kthread_should_stop()) {
		/* Idle, not uninterruptible: a waiting thread is no load. */
		set_current_state(TASK_IDLE);
		if (!vk_io_take_wanted() && !kthread_should_stop()) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		vk_io_serve();
		cond_resched();
	}
	__set_current_state(TASK_RUNNING);
	/* What the last cycles queued still goes out. */
	vk_io_serve();
	return 0;
}

static int vk_io_start(void)
{
	struct task_struct *thread;
	void *bytes = vmalloc(VK_OUTBOX_BYTES);

	if (!bytes)
		return -ENOMEM;
	vk_ring_init(&outbox, bytes, VK_OUTBOX_BYTES);
	thread = kthread_create(vk_io_run, NULL, "velmorant-io");
	if (IS_ERR(thread)) {
		vfree(bytes);
		outbox.bytes = NULL;
		return PTR_ERR(thread);
	}
	/* Above every ordinary thread, below the task it serves. */
	sched_set_fifo_low(thread);
	io_thread = thread;
	vk_io_set_thread(thread);
	wake_up_process(thread);
	return 0;
}

static void vk_io_stop(void)
{
	vk_io_set_thread(NULL);
	kthread_stop(io_thread);
	io_thread = NULL;
	vfree(outbox.bytes);
	outbox.bytes = NULL;
}

static void vk_channel_free(struct vk_channel *channel)
{
	if (channel->sock)
		sock_release(channel->sock);
	vfree(channel->inbox.bytes);
	kfree(channel);
}

void *vk_udp_open(uint16_t port, int *error)
{
	struct sockaddr_in address = {
		.sin_family = AF_INET,
		.sin_port = htons(port),
		.sin_addr.s_addr = htonl(INADDR_LOOPBACK),
	};
	bool suspended = vk_sleep_begin();
	struct vk_channel *channel = kzalloc(sizeof(*channel), GFP_KERNEL);
	void *inbox = vmalloc(VK_INBOX_BYTES);
	struct sock *sk;
	int result = -ENOMEM;
	int index;

	mutex_lock(&channels_lock);
	for (index = 0; index < VK_CHANNELS && channels[index]; ++index)
		;
	if (!channel || !inbox || index == VK_CHANNELS) {
		vfree(inbox);
		goto failed;
	}
	vk_ring_init(&channel->inbox, inbox, VK_INBOX_BYTES);
	channel->port = port;
	channel->index = index;
	result = sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &channel->sock);
	if (result < 0)
		goto failed;
	sock_set_rcvbuf(channel->sock->sk, VK_RECEIVE_BUFFER_BYTES);
	result = kernel_bind(channel->sock, (struct sockaddr *)&address, sizeof(address));
	if (result < 0)
		goto failed;
	if (channel_count == 0) {
		result = vk_io_start();
		if (result < 0)
			goto failed;
	}
	sk = channel->sock->sk;
	write_lock_bh(&sk->sk_callback_lock);
	channel->data_ready = sk->sk_data_ready;
	sk->sk_user_data = channel;
	sk->sk_data_ready = vk_data_ready;
	write_unlock_bh(&sk->sk_callback_lock);
	channels[index] = channel;
	++channel_count;
	mutex_unlock(&channels_lock);
	/* Whatever arrived between the bind and the callback. */
	vk_io_wake();
	vk_sleep_end(suspended);
	return channel;

failed:
	mutex_unlock(&channels_lock);
	if (channel)
		vk_channel_free(channel);
	vk_sleep_end(suspended);
	pr_warn("velmorant: port %u: socket refused: error %d\n", port, result);
	vk_note_load_error(result);
	*error = result;
	return NULL;
}

void vk_udp_close(void *handle)
{
	struct vk_channel *channel = handle;
	struct sock *sk;
	bool suspended;

	if (!channel)
		return;
	suspended = vk_sleep_begin();
	sk = channel->sock->sk;
	/* After this no arrival reaches the channel. */
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_data_ready = channel->data_ready;
	sk->sk_user_data = NULL;
	write_unlock_bh(&sk->sk_callback_lock);
	mutex_lock(&channels_lock);
	channels[channel->index] = NULL;
	--channel_count;
	mutex_unlock(&channels_lock);
	/* The thread sends what the outbox still holds before it ends. */
	if (channel_count == 0)
		vk_io_stop();
	vk_channel_free(channel);
	vk_sleep_end(suspended);
}

int vk_udp_peek(void *handle, struct vk_datagram *datagram)
{
	struct vk_channel *channel = handle;
	const struct vk_ring_entry *entry;
	int error;

	if (atomic_read(&channel->error)) {
		error = atomic_xchg(&channel->error, 0);
		if (error)
			return error;
	}
	entry = vk_ring_front(&channel->inbox);
	if (!entry)
		return 0;
	datagram->data = entry + 1;
	datagram->length = entry->length;
	datagram->sender_address = entry->address;
	datagram->sender_port = entry->port;
	datagram->truncated = entry->truncated;
	return 1;
}

void vk_udp_drop(void *handle)
{
	struct vk_channel *channel = handle;

	vk_ring_pop(&channel->inbox);
	/* Pairs with the receive thread's barrier after it said the inbox was full. */
	smp_mb();
	if (READ_ONCE(channel->full))
		vk_io_request();
}

int vk_udp_send(void *handle, uint32_t address, uint16_t port, const void *data, uint32_t length)
{
	struct vk_channel *channel = handle;
	u8 *room;

	if (length > VK_DATAGRAM_BYTES)
		return -EMSGSIZE;
	room = vk_ring_reserve(&outbox, length);
	if (!room) {
		atomic64_inc(&velmorant_counters.outbox_full);
		return -ENOBUFS;
	}
	memcpy(room, data, length);
	vk_ring_commit(&outbox, length, address, port, channel->index, 0);
	vk_io_request();
	return 0;
}
