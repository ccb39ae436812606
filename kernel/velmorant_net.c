// SPDX-License-Identifier: GPL-2.0 OR MIT
/* Kernel UDP sockets on 127.0.0.1 for the UDP protocol object. */
#include <linux/in.h>
#include <linux/inet.h>
#include <linux/net.h>
#include <linux/socket.h>
#include <linux/uio.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "velmorant_kernel.h"

/* Room for bursts of full datagrams, as the user-space host asks for. */
#define VK_RECEIVE_BUFFER_BYTES (8 * 1024 * 1024)

void *vk_udp_open(uint16_t port, int *error)
{
	struct sockaddr_in address = {
		.sin_family = AF_INET,
		.sin_port = htons(port),
		.sin_addr.s_addr = htonl(INADDR_LOOPBACK),
	};
	struct socket *sock = NULL;
	bool suspended = vk_sleep_begin();
	int result;

	result = sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
	if (result < 0)
		goto failed;
	/* Sends run on the task thread inside its FPU bracket: no allocation there may sleep. */
	sock->sk->sk_allocation = GFP_ATOMIC;
	sock_set_rcvbuf(sock->sk, VK_RECEIVE_BUFFER_BYTES);
	result = kernel_bind(sock, (struct sockaddr *)&address, sizeof(address));
	if (result < 0)
		goto failed;
	vk_sleep_end(suspended);
	return sock;

failed:
	if (sock)
		sock_release(sock);
	vk_sleep_end(suspended);
	pr_warn("velmorant: port %u: socket refused: error %d\n", port, result);
	vk_note_load_error(result);
	*error = result;
	return NULL;
}

void vk_udp_close(void *socket)
{
	bool suspended;

	if (!socket)
		return;
	suspended = vk_sleep_begin();
	sock_release(socket);
	vk_sleep_end(suspended);
}

int vk_udp_receive(void *socket, void *buffer, uint32_t capacity, uint32_t *sender_address,
		   uint16_t *sender_port, int *truncated)
{
	struct sockaddr_in sender = {};
	struct kvec vec = { .iov_base = buffer, .iov_len = capacity };
	struct msghdr message = { .msg_name = &sender, .msg_namelen = sizeof(sender) };
	int length;

	length = kernel_recvmsg(socket, &message, &vec, 1, capacity, MSG_DONTWAIT | MSG_TRUNC);
	if (length < 0)
		return length;
	*sender_address = sender.sin_addr.s_addr;
	*sender_port = ntohs(sender.sin_port);
	*truncated = (message.msg_flags & MSG_TRUNC) != 0 || (uint32_t)length > capacity;
	if (!*truncated)
		atomic64_inc(&velmorant_counters.datagrams_received);
	return (uint32_t)length > capacity ? (int)capacity : length;
}

int vk_udp_send(void *socket, uint32_t address, uint16_t port, const void *data, uint32_t length)
{
	struct sockaddr_in remote = {
		.sin_family = AF_INET,
		.sin_port = htons(port),
		.sin_addr.s_addr = address,
	};
	struct kvec vec = { .iov_base = (void *)data, .iov_len = length };
	struct msghdr message = {
		.msg_name = &remote,
		.msg_namelen = sizeof(remote),
		.msg_flags = MSG_DONTWAIT,
	};
	int sent = kernel_sendmsg(socket, &message, &vec, 1, length);

	if (sent < 0)
		return sent;
	if ((uint32_t)sent != length)
		return -EMSGSIZE;
	atomic64_inc(&velmorant_counters.datagrams_sent);
	return 0;
}
