/* Datagrams handed from one producer thread to one consumer thread without a lock: a byte ring of
 * entries, each a header and its bytes in one piece. An entry that does not fit before the end
 * starts over at the beginning, and the bytes it skipped are marked as padding. Plain C on the
 * compiler's atomics, so that the user-space tests build it as the module does. */
#ifndef VELMORANT_RING_H
#define VELMORANT_RING_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#define VK_RING_ALIGN 16u
#define VK_RING_PADDING 0xFFFFFFFFu

/* One entry's header; its bytes follow. */
struct vk_ring_entry {
	uint32_t length; /* VK_RING_PADDING: the rest up to the end is unused */
	uint32_t address;
	uint16_t port;
	uint16_t channel;
	uint8_t truncated;
	uint8_t unused[3];
};

struct vk_ring {
	uint8_t *bytes;
	uint32_t capacity; /* a power of two, a multiple of VK_RING_ALIGN */
	/* Bytes ever published and ever given back; each written by its own side, with release. */
	uint64_t head;
	uint64_t tail;
	/* The producer's: where the latest reserve put its entry, and the padding before it. */
	uint64_t reserved_at;
	uint32_t reserved_padding;
};

static inline uint32_t vk_ring_entry_bytes(uint32_t length)
{
	return (uint32_t)sizeof(struct vk_ring_entry) + ((length + VK_RING_ALIGN - 1) & ~(VK_RING_ALIGN - 1));
}

/* `bytes` of `capacity`: see struct vk_ring. Neither side uses the ring yet. */
static inline void vk_ring_init(struct vk_ring *ring, void *bytes, uint32_t capacity)
{
	ring->bytes = (uint8_t *)bytes;
	ring->capacity = capacity;
	ring->head = 0;
	ring->tail = 0;
	ring->reserved_at = 0;
	ring->reserved_padding = 0;
}

/* Producer: contiguous room for up to `max_bytes`, or null while there is none. */
static inline uint8_t *vk_ring_reserve(struct vk_ring *ring, uint32_t max_bytes)
{
	const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
	const uint64_t head = ring->head;
	const uint32_t need = vk_ring_entry_bytes(max_bytes);
	const uint32_t offset = (uint32_t)(head & (ring->capacity - 1));
	const uint32_t to_end = ring->capacity - offset;
	uint32_t padding = 0;

	if (to_end < need)
		padding = to_end;
	if (need > ring->capacity || head + padding + need - tail > ring->capacity)
		return NULL;
	if (padding != 0) {
		/* Beyond the published head: the consumer reads it only after the commit. */
		((struct vk_ring_entry *)(ring->bytes + offset))->length = VK_RING_PADDING;
	}
	ring->reserved_at = head + padding;
	ring->reserved_padding = padding;
	return ring->bytes + (uint32_t)(ring->reserved_at & (ring->capacity - 1)) +
	       sizeof(struct vk_ring_entry);
}

/* Producer: publishes the latest reserve's entry with `length` of its bytes (no more than
 * reserved). */
static inline void vk_ring_commit(struct vk_ring *ring, uint32_t length, uint32_t address,
				  uint16_t port, uint16_t channel, uint8_t truncated)
{
	struct vk_ring_entry *entry =
		(struct vk_ring_entry *)(ring->bytes + (uint32_t)(ring->reserved_at & (ring->capacity - 1)));

	entry->length = length;
	entry->address = address;
	entry->port = port;
	entry->channel = channel;
	entry->truncated = truncated;
	/* The entry is complete before the consumer can see it. */
	__atomic_store_n(&ring->head, ring->reserved_at + vk_ring_entry_bytes(length), __ATOMIC_RELEASE);
}

/* Consumer: the oldest entry, or null when none waits; it stays until vk_ring_pop. */
static inline const struct vk_ring_entry *vk_ring_front(struct vk_ring *ring)
{
	const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
	uint64_t tail = ring->tail;

	while (tail != head) {
		const uint32_t offset = (uint32_t)(tail & (ring->capacity - 1));
		const struct vk_ring_entry *entry = (const struct vk_ring_entry *)(ring->bytes + offset);

		if (entry->length != VK_RING_PADDING)
			return entry;
		tail += ring->capacity - offset;
		__atomic_store_n(&ring->tail, tail, __ATOMIC_RELEASE);
	}
	return NULL;
}

/* Consumer: gives the room of the entry vk_ring_front answered back to the producer. */
static inline void vk_ring_pop(struct vk_ring *ring)
{
	const struct vk_ring_entry *entry = vk_ring_front(ring);

	if (entry)
		__atomic_store_n(&ring->tail, ring->tail + vk_ring_entry_bytes(entry->length),
				 __ATOMIC_RELEASE);
}

/* Bytes the entries take now, padding included. Either side. */
static inline uint64_t vk_ring_used(struct vk_ring *ring)
{
	return __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) -
	       __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

#endif
