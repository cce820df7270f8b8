// SPDX-License-Identifier: BSD-2-Clause
// A minimal intrusive doubly linked list (circular, with a head node), used for the
// records parsed from text (CSV rows, SbatLevel entries).
#pragma once

#include <cstddef>

struct list_t {
	list_t *next;
	list_t *prev;
};

inline void INIT_LIST_HEAD(list_t *head)
{
	head->next = head;
	head->prev = head;
}

inline bool list_empty(const list_t *head) { return head->next == head; }

inline void list_add_tail(list_t *item, list_t *head)
{
	item->prev = head->prev;
	item->next = head;
	head->prev->next = item;
	head->prev = item;
}

inline void list_del(list_t *item)
{
	item->prev->next = item->next;
	item->next->prev = item->prev;
	item->next = item;
	item->prev = item;
}

// The record that holds `node` as its member `member`.
#define list_entry(ptr, type, member) reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

#define list_for_each_safe(pos, n, head) \
	for (list_t *pos = (head)->next, *n = pos->next; pos != (head); pos = n, n = pos->next)
