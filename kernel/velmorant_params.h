/* The module parameters' text forms, parsed without the kernel so that a user-space test compiles
 * the same code. Every field is bounded as it is read: no conversion may wrap. */
#ifndef VELMORANT_PARAMS_H
#define VELMORANT_PARAMS_H

#ifdef __KERNEL__
#include <linux/errno.h>
#include <linux/types.h>
#else
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#endif

/* As `velmorant run` accepts them. */
#define VK_CYCLE_US_MIN 10u
#define VK_CYCLE_US_MAX 1000000u

/* The decimal number that is exactly text[0..length), 0 to max; -EINVAL for anything else
 * (empty, a sign, a space, a digit beyond max). */
static inline int vk_parse_decimal(const char *text, size_t length, uint32_t max, uint32_t *value)
{
	uint32_t result = 0;
	size_t i;

	if (length == 0)
		return -EINVAL;
	for (i = 0; i < length; ++i) {
		uint32_t digit = (uint32_t)(unsigned char)text[i] - '0';

		if (digit > 9 || result > (max - digit) / 10)
			return -EINVAL;
		result = result * 10 + digit;
	}
	*value = result;
	return 0;
}

static inline size_t vk_text_length(const char *text)
{
	size_t length = 0;

	while (text[length] != '\0')
		++length;
	return length;
}

/* A UDP port, 1 to 65535. */
static inline int vk_parse_port(const char *text, uint16_t *port)
{
	uint32_t value;

	if (!text || vk_parse_decimal(text, vk_text_length(text), 65535, &value) || value == 0)
		return -EINVAL;
	*port = (uint16_t)value;
	return 0;
}

/* The task period [us], VK_CYCLE_US_MIN to VK_CYCLE_US_MAX. */
static inline int vk_parse_cycle_us(const char *text, uint32_t *cycle_us)
{
	uint32_t value;

	if (!text || vk_parse_decimal(text, vk_text_length(text), VK_CYCLE_US_MAX, &value) ||
	    value < VK_CYCLE_US_MIN)
		return -EINVAL;
	*cycle_us = value;
	return 0;
}

/* "A.B.C.D:PORT", each of A to D 0 to 255, PORT 1 to 65535; the address as the core stores it
 * (first octet in the lowest byte). */
static inline int vk_parse_endpoint(const char *text, uint32_t *address, uint16_t *port)
{
	uint32_t octets = 0, octet;
	size_t start = 0, end;
	int field;

	if (!text)
		return -EINVAL;
	for (field = 0; field < 4; ++field) {
		const char separator = field < 3 ? '.' : ':';

		for (end = start; text[end] != '\0' && text[end] != separator; ++end)
			;
		if (text[end] != separator || vk_parse_decimal(text + start, end - start, 255, &octet))
			return -EINVAL;
		octets |= octet << (8 * field);
		start = end + 1;
	}
	if (vk_parse_port(text + start, port))
		return -EINVAL;
	*address = octets;
	return 0;
}

#endif
