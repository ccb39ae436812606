/* The frame pool's bookkeeping: blocks at a fixed stride in one area, a stack of free indices and a
 * flag per block that says it is on the stack. No kernel calls, so that a user-space test compiles
 * the same code; the caller holds the lock. Real-time safe. */
#ifndef VELMORANT_POOL_H
#define VELMORANT_POOL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

struct vk_pool {
	uint8_t *blocks;
	uint32_t *free;	 /* indices of the free blocks, `top` of them */
	uint8_t *is_free; /* per block: 1 while its index is on the free stack */
	size_t count, stride, top;
};

/* What vk_pool_push made of a block. */
enum vk_pool_give_result {
	VK_POOL_NOT_OURS = 0, /* outside the area: not a pool block */
	VK_POOL_GIVEN = 1,
	VK_POOL_REFUSED = 2, /* inside the area but already free or not a block's start */
};

/* All `count` blocks free, the lowest address taken first. */
static inline void vk_pool_init(struct vk_pool *pool, uint8_t *blocks, uint32_t *free,
				uint8_t *is_free, size_t count, size_t stride)
{
	size_t i;

	pool->blocks = blocks;
	pool->free = free;
	pool->is_free = is_free;
	pool->count = count;
	pool->stride = stride;
	pool->top = count;
	for (i = 0; i < count; ++i) {
		free[i] = (uint32_t)(count - 1 - i);
		is_free[i] = 1;
	}
}

/* A free block, or null when none is left. */
static inline void *vk_pool_pop(struct vk_pool *pool)
{
	uint32_t index;

	if (pool->top == 0)
		return NULL;
	index = pool->free[--pool->top];
	pool->is_free[index] = 0;
	return pool->blocks + (size_t)index * pool->stride;
}

/* Puts a taken block back. A block given twice would sit on the stack twice and be handed to two
 * takers, and an address inside a block would hand out memory that straddles two: both are
 * refused and leave the stack as it was. */
static inline enum vk_pool_give_result vk_pool_push(struct vk_pool *pool, const void *block)
{
	uintptr_t address = (uintptr_t)block, first = (uintptr_t)pool->blocks;
	size_t offset, index;

	if (!pool->blocks || address < first || address - first >= pool->count * pool->stride)
		return VK_POOL_NOT_OURS;
	offset = address - first;
	index = offset / pool->stride;
	if (offset % pool->stride != 0 || pool->is_free[index] || pool->top >= pool->count)
		return VK_POOL_REFUSED;
	pool->is_free[index] = 1;
	pool->free[pool->top++] = (uint32_t)index;
	return VK_POOL_GIVEN;
}

#endif
