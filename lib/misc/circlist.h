// ListLink: the intrusive circular doubly linked list embedded at the start
// of the records it links (the hash table's buckets are built on it). It
// never allocates or frees anything.
#pragma once

struct ListLink {
  ListLink *prev;
  ListLink *next;
};

// Makes link an empty ring.
void List_Init(ListLink *link);
// Inserts the whole ring holding b just before a.
void List_Splice(ListLink *a, ListLink *b);
// Cuts one ring into two: a up to the link before b, and b up to the link
// before a.
void List_Split(ListLink *a, ListLink *b);
// Takes a out of its ring, leaving it an empty ring.
void List_Remove(ListLink *a);
// Puts the single link b before or after a.
void List_InsertBefore(ListLink *a, ListLink *b);
void List_InsertAfter(ListLink *a, ListLink *b);
